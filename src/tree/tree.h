// The image tree: every directory and file of the volume, each node holding
// the 32-byte directory entry that is written for it.
#pragma once

#include "host/host.h"
#include "record/le.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

struct BuildSettings;

// The FAT's limit of 32-byte records in one directory, "." and "..",
// long-name records and the label's among them: readers count a
// directory's records in 16 bits.
constexpr uint32_t maxdirrecords = 65536;

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

/// The FAT directory entry, exactly as it goes into the image.
struct DirEnt {
    uint8_t DIR_Name[11];     // 0: 8.3 name, base and extension space-padded
    uint8_t DIR_Attr;         // 11: ATTR_DIRECTORY or 0, with an attrib line's bits
    uint8_t DIR_NTRes;        // 12
    uint8_t DIR_CrtTimeTenth; // 13
    le16 DIR_CrtTime;         // 14
    le16 DIR_CrtDate;         // 16
    le16 DIR_LstAccDate;      // 18
    le16 DIR_FstClusHI;       // 20: high half of the first cluster
    le16 DIR_WrtTime;         // 22
    le16 DIR_WrtDate;         // 24
    le16 DIR_FstClusLO;       // 26: low half of the first cluster
    le32 DIR_FileSize;        // 28: 0 for a directory

    bool isdir() const { return (DIR_Attr & ATTR_DIRECTORY) != 0; }
    bool islabel() const { return (DIR_Attr & ATTR_VOLUME_ID) != 0; }
    /// The same creation, last-write and last-access stamp.
    void setstamp(uint16_t date, uint16_t time) {
        DIR_CrtDate = date;
        DIR_CrtTime = time;
        DIR_WrtDate = date;
        DIR_WrtTime = time;
        DIR_LstAccDate = date;
    }
    void setcluster(uint32_t cluster) {
        DIR_FstClusHI = static_cast<uint16_t>(cluster >> 16);
        DIR_FstClusLO = static_cast<uint16_t>(cluster & 0xFFFF);
    }
    uint32_t cluster() const { return static_cast<uint32_t>(DIR_FstClusHI) << 16 | DIR_FstClusLO; }
};
static_assert(sizeof(DirEnt) == 32);
static_assert(offsetof(DirEnt, DIR_Attr) == 11);
static_assert(offsetof(DirEnt, DIR_CrtTime) == 14);
static_assert(offsetof(DirEnt, DIR_LstAccDate) == 18);
static_assert(offsetof(DirEnt, DIR_FstClusHI) == 20);
static_assert(offsetof(DirEnt, DIR_WrtDate) == 24);
static_assert(offsetof(DirEnt, DIR_FstClusLO) == 26);
static_assert(offsetof(DirEnt, DIR_FileSize) == 28);

class DirEntWrap;
using DirList = std::pmr::list<DirEntWrap>;

/// One node of the tree. A directory owns its child list; a list keeps
/// every node, and so every child list, at a stable address while entries
/// are added. A volume may hold a million files, so a file's node keeps
/// only what its entry and its copy need.
class DirEntWrap {
public:
    DirEntWrap() = default;
    DirEntWrap(DirEntWrap&&) = default;
    DirEntWrap& operator=(DirEntWrap&&) = default;
    ~DirEntWrap();

    DirEnt entry{};
    // Host path of a file; the component a directory came from. The text
    // is kept by the definition's file list for the whole run.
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

/// The 32-byte records a directory list takes: each entry's own and its
/// long-name records.
uint64_t dirrecords(const DirList& entries);

/// Puts the boot manager, when there is one, at the front of `files` with
/// the root as its destination.
void placebootmgr(BuildSettings& settings);

/// Takes every line out of `files` into the tree under `dirent` (the paths
/// stay, for the nodes point to them), registers every directory's
/// child list in `dirent_list` (which already holds `dirent`) and adds each
/// file's clusters to `mintotalclus`. Every entry gets the settings' time
/// stamp, and the root the label's entry, right after the boot manager;
/// then each attrib line gives its entry its bits. Every file and directory
/// read is noted in the settings' input record. Returns false after printing
/// the line of the first file it refuses, the output file among them, or of
/// an attrib line that names no entry, or of the first directory that would
/// pass `maxdirrecords`.
bool buildtree(BuildSettings& settings, DirList& dirent, std::vector<DirList*>& dirent_list);
