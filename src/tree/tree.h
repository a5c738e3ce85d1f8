// The image tree: every directory and file of the volume, each node holding
// the 32-byte directory entry that is written for it.
#pragma once

#include "deffile/deffile.h"
#include "host/host.h"
#include "record/dirent.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>


// The FAT's limit of 32-byte records in one directory, "." and "..",
// long-name records and the label's among them: readers count a
// directory's records in 16 bits.
constexpr uint32_t maxdirrecords = 65536;

class TreeNode;
using DirList = std::pmr::list<TreeNode>;

/// One node of the tree. A directory owns its child list; a list keeps
/// every node, and so every child list, at a stable address while entries
/// are added. A volume may hold a million files, so a file's node keeps
/// only what its entry and its copy need.
class TreeNode {
public:
    TreeNode() = default;
    TreeNode(TreeNode&&) = default;
    TreeNode& operator=(TreeNode&&) = default;
    ~TreeNode();

    DirEnt entry{};
    // Host path of a file; the component a directory came from. The text
    // is kept for the whole run, by the definition or by the tree.
    const char* source = "";
    std::unique_ptr<DirList> children;  // a directory's entries; none for a file
    // A file's source, open from its size query to its copy, so that the
    // bytes copied are those of the file measured; none when the run may
    // not hold that many files open.
    std::unique_ptr<HostFile> sourcefile;
    FileId sourceid;  // the file measured, which a reopened path must still name
    FileStamp sourcestamp;  // its stamp then, which its copy must still find

    /// The name its long-name records carry; empty where the 8.3 name says
    /// it all.
    std::u16string_view longname() const {
        return longname_ ? std::u16string_view(longname_.get() + 1, longname_[0]) : std::u16string_view();
    }
    /// Keeps `name` (255 units at most) where the tree's nodes are kept.
    void setlongname(std::u16string_view name);

private:
    // the length, then the units; most entries have none, so one pointer
    struct FreeUnits {
        void operator()(char16_t* units) const;
    };
    std::unique_ptr<char16_t[], FreeUnits> longname_;
};

/// The volume's tree: the root's entries, and every directory's list, the
/// root's first, each directory's made where its first entry was added;
/// and the text of the names and paths its nodes point to that the
/// definition does not hold.
struct ImageTree {
    ImageTree() = default;
    ImageTree(const ImageTree&) = delete;  // `dirs` points into it
    ImageTree& operator=(const ImageTree&) = delete;
    DirList root;
    std::vector<DirList*> dirs{&root};
    TextStore text;
};

/// The 32-byte records a directory list takes: each entry's own and its
/// long-name records.
uint64_t dirrecords(const DirList& entries);

/// Builds `tree` from the definition: the boot manager first, the label's
/// entry, then the entries of the file, put and tree lines (see buildtree
/// in tree.cpp for the order), registering every directory's list in
/// `tree.dirs`. Every entry gets the settings' time stamp; then each attrib
/// line gives its entry its bits. Every file and directory read is noted in
/// the settings' input record. Returns false after printing the line of the
/// first file it refuses, the output file among them, or of an attrib line
/// that names no entry, or of the first directory that would pass
/// `maxdirrecords`.
bool buildtree(const BuildSettings& settings, ImageTree& tree);
