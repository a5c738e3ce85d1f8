// Volume geometry: fixed but for the data cluster count and the FAT size.
#pragma once

#include <cstdint>
#include <list>
#include <memory_resource>
#include <vector>

struct BuildSettings;
class DirEntWrap;

constexpr uint32_t BPB_BytsPerSec = 512;
constexpr uint32_t BPB_SecPerClus = 2;  // one cluster is 1024 bytes
constexpr uint32_t BPB_RsvdSecCnt = 128;
constexpr uint32_t BPB_NumFATs = 2;
constexpr uint32_t BPB_HiddSec = 128;  // the partition starts at image sector 128
constexpr uint32_t BPB_Media = 0xF8;
constexpr uint32_t BPB_SecPerTrk = 63;
constexpr uint32_t BPB_NumHeads = 255;
constexpr uint32_t BPB_RootClus = 2;
constexpr uint32_t BPB_FSInfo = 1;
constexpr uint32_t BPB_BkBootSec = 6;
constexpr uint32_t minfat32clusters = 65525;  // the fewest clusters of a FAT32 volume
constexpr uint32_t clusterbytes = BPB_BytsPerSec * BPB_SecPerClus;
static_assert(clusterbytes == 1024);

/// Clusters that n bytes take: n / 1024 rounded up.
constexpr uint32_t clustersfor(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + clusterbytes - 1) / clusterbytes);
}

/// Adds n clusters to a count, saturating instead of wrapping, so that an
/// impossible total is still seen as too large.
void addclusters(uint32_t& total, uint64_t n);

/// Clusters of a directory list: the root takes at least one, so that the
/// cluster BPB_RootClus names is allocated; a subdirectory also holds its
/// "." and ".." entries.
uint32_t dirclusters(uint64_t entries, bool isroot);

/// BPB_FATSz32 for `dataclus` data clusters: one 4-byte entry for every
/// cluster number from 0 to dataclus + 1, rounded up to whole sectors.
uint32_t fatsectors(uint32_t dataclus);

/// BPB_TotSec32: the partition's sectors, reserved area to data area's end.
uint64_t partitionsectors(uint32_t dataclus);

/// Length of the whole image in bytes.
uint64_t imagebytes(uint32_t dataclus);

/// The image sector of cluster 2.
uint32_t firstdatasector(uint32_t fatsz);

/// Where the volume lies and how long the image is, settled once by the
/// sizing and handed from phase to phase.
struct VolumeLayout {
    uint32_t dataclus = 0;         // data clusters
    uint32_t fatsz = 0;            // BPB_FATSz32
    uint32_t firstsector = 0;      // the partition's first image sector, BPB_HiddSec
    uint32_t sectors = 0;          // the partition's sectors, BPB_TotSec32
    uint32_t firstdatasector = 0;  // the image sector of cluster 2
    uint64_t imagebytes = 0;       // the whole image, what the partition table adds after the volume included
};

/// The layout of a volume of `dataclus` clusters that the partition table
/// follows with `trailingsectors` sectors of its own.
VolumeLayout makelayout(uint32_t dataclus, uint32_t trailingsectors);

/// The sizing step: counts every directory of `dirent_list` (the root
/// first), settles `dataclus` (never below `minfat32clusters`), prints the
/// two sizing lines and sets `layout` for a partition table that adds
/// `trailingsectors` sectors at the end. Returns false, after its line, for
/// an image of 4 GiB or more.
bool sizevolume(BuildSettings& settings, const std::vector<std::pmr::list<DirEntWrap>*>& dirent_list,
                uint32_t trailingsectors, VolumeLayout& layout);
