// A file's source at its copy: the descriptor kept since its size query,
// or its path opened again, held against what that query found before its
// bytes are read and once more after them, so that the image gets one
// version of the file measured, or the run stops.
#pragma once

#include "host/host.h"
#include "tree/tree.h"

#include <memory>

enum class SourceStatus { ok, cannotopen, changed };

/// What the size query of a file found, which its copy is held against.
struct SourceMeasure {
    const char* path;
    FileId id;
    uint64_t size;
    FileStamp stamp;
};
/// The measure a file's node keeps.
inline SourceMeasure measureof(const TreeNode& node) {
    return SourceMeasure{node.source, node.sourceid, node.entry.DIR_FileSize, node.sourcestamp};
}

/// Opens the source of the file `measured` for its copy into `source`:
/// `kept`, open since its size query, else its path again; `kept` is empty
/// afterwards. `cannotopen` when the path names no regular file now;
/// `changed` when the file is not as measured: another file, another size,
/// another stamp.
SourceStatus opensource(const SourceMeasure& measured, std::unique_ptr<HostFile>& kept, HostFile& source);

/// Once its bytes are read: false when `source` is no longer as measured,
/// for something wrote to it, or changed it otherwise, while it was read.
bool readunchanged(const SourceMeasure& measured, const HostFile& source);
