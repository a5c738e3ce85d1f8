// The record of a run's inputs: every host file and directory it read,
// which the dependency file names.
#pragma once

#include "host/host.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

/// The inputs of a run, in the order they were read. Each is noted once,
/// where it is opened: the definition, the MBR and the boot sector files,
/// every source a file, put, bootmgr or tree line copies, and every
/// directory a tree line lists.
class InputRecord {
public:
    /// Notes a path kept elsewhere for the whole run, with the identity of
    /// the file it named when read, where that is known.
    void notekept(std::string_view path, const FileId& id = FileId()) {
        inputs_.push_back(path);
        ids_.push_back(id);
    }
    /// Notes a path, keeping a copy of it here.
    void note(const std::string& path, const FileId& id = FileId()) { notekept(copies_.emplace_back(path), id); }
    const std::vector<std::string_view>& inputs() const { return inputs_; }
    /// The identity of the file input `i` named when read; where it was not
    /// taken then (exists false), as the path names one now.
    FileId idof(size_t i) const { return ids_[i].exists ? ids_[i] : getfileid(std::string(inputs_[i])); }

private:
    std::deque<std::string> copies_;  // a deque: the copies never move
    std::vector<std::string_view> inputs_;
    std::vector<FileId> ids_;
};

/// Notes `path` in `record`, when the run keeps one.
inline void noteinput(InputRecord* record, const std::string& path, const FileId& id = FileId()) {
    if (record)
        record->note(path, id);
}
inline void noteinputkept(InputRecord* record, std::string_view path, const FileId& id = FileId()) {
    if (record)
        record->notekept(path, id);
}
