// The data area and the FATs: every directory and file gets a run of
// consecutive clusters, handed out depth first from cluster 2.
#pragma once

#include "host/host.h"
#include "record/le.h"
#include "tree/tree.h"
#include "writer/bootrecords.h"
#include "writer/progress.h"

#include <boost/scoped_array.hpp>

#include <cstdint>

constexpr uint32_t fatendofchain = 0x0FFFFFF8;

/// The FAT in memory, one little-endian entry for every cluster number.
struct Fat {
    boost::scoped_array<le32> entries;
    uint32_t count = 0;  // 128 entries for every FAT sector
};

/// Makes `fat` for the volume `bootsect` describes: all free, with the
/// media byte in entry 0 and entry 1 marking a clean volume.
void makefat(Fat& fat, const Bpb& bootsect);

/// Gives the root `dirent` and everything below it their clusters from
/// `entptr` on, chains them in `fat`, sets every entry's first cluster,
/// copies each file's data and writes each directory's entries. A source
/// that cannot be opened prints its line and throws std::runtime_error
/// ("file not found"); a failed read or write prints its line and returns
/// false. Each file copied is counted in `progress`, when there is one.
bool writedir(Fat& fat, uint32_t& entptr, DirList& dirent, const Bpb& bootsect, uint32_t FirstDataSector,
              HostFile& of, Progress* progress = nullptr);

/// Writes every FAT copy. Only the part in use is written where the image
/// reads zero already, so that a large volume stays sparse.
bool writefats(const Fat& fat, uint32_t entptr, const Bpb& bootsect, HostFile& of);
