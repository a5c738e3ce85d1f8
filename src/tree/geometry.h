// Volume geometry: where every part of the volume lies. The layout record is
// settled once by the sizing, and every writer takes its positions from it.
#pragma once

#include <cstdint>
#include <list>
#include <memory_resource>
#include <vector>

struct BuildSettings;
class TreeNode;

// A volume's type follows from its cluster count alone, as every reader
// decides it: FAT12 below 4,085 clusters, FAT16 below 65,525, FAT32 from
// there up to the most its 28-bit entries can number.
constexpr uint32_t minfat16clusters = 4085;
constexpr uint32_t minfat32clusters = 65525;  // the fewest clusters of a FAT32 volume
constexpr uint32_t maxfat32clusters = 0x0FFFFFF5;

/// Adds n clusters to a count, saturating instead of wrapping, so that an
/// impossible total is still seen as too large.
void addclusters(uint32_t& total, uint64_t n);

enum class FatType : uint8_t { fat12, fat16, fat32 };

/// The type every reader takes a volume of `clusters` data clusters for.
constexpr FatType fattypefor(uint64_t clusters) {
    return clusters < minfat16clusters ? FatType::fat12 : clusters < minfat32clusters ? FatType::fat16 : FatType::fat32;
}

/// BS_FilSysType of a volume of type `type`: 8 bytes, blank-padded.
const char* filsystype(FatType type);

/// The fewest and the most clusters a volume of type `type` has.
uint32_t minclusters(FatType type);
uint32_t maxclusters(FatType type);

/// Where the volume lies and how long the image is: the one source of every
/// position in the image. Its shape comes from `volumeshape`; the sizing
/// adds what follows from the cluster count.
struct VolumeLayout {
    // The shape.
    uint32_t sectorbytes = 0;       // BPB_BytsPerSec
    uint32_t clusterbytes = 0;      // BPB_SecPerClus sectors
    FatType fattype = FatType::fat32;
    uint32_t firstsector = 0;       // the partition's first image sector, BPB_HiddSec
    uint32_t reservedsectors = 0;   // BPB_RsvdSecCnt: the boot sector file's room, FSInfo and the backup
    uint32_t fsinfosector = 0;      // BPB_FSInfo, counted in the partition
    uint32_t backupbootsector = 0;  // BPB_BkBootSec, counted in the partition
    uint32_t numfats = 0;           // BPB_NumFATs
    uint8_t media = 0;              // BPB_Media, and the low byte of FAT entry 0
    // FAT entries 0 and 1 hold the media byte and the volume's state, not
    // clusters: the data area's first cluster is number 2. The root
    // directory, handed out first, lies there (BPB_RootClus).
    uint32_t firstdatacluster = 0;
    uint32_t rootentries = 0;       // BPB_RootEntCnt: the fixed root of FAT12 and FAT16; 0 on FAT32
    uint16_t sectorspertrack = 0;   // BPB_SecPerTrk and BPB_NumHeads, for boot code that reads by CHS
    uint16_t heads = 0;
    uint8_t drivenumber = 0;        // BS_DrvNum: 0x00 a floppy, 0x80 a fixed disk
    uint64_t volumesectors = 0;     // the volume's exact sectors; 0: as many as its clusters need
    uint32_t dataalignsectors = 1;  // the data area's image sector is a multiple of these

    // What follows from the cluster count.
    uint32_t dataclus = 0;         // data clusters
    uint32_t fatsz = 0;            // each FAT's sectors, BPB_FATSz32
    uint32_t sectors = 0;          // the partition's sectors, BPB_TotSec32
    uint32_t firstdatasector = 0;  // the image sector of the first data cluster
    uint32_t alignsectors = 0;     // of the reserved sectors, those that align the data area
    uint64_t imagebytes = 0;       // the whole image, what the partition table adds after the volume included

    // The disk around the volume, which the disk's placement pass lays out
    // (writer/disklayout). The further partitions, in the order of their
    // lines: each has its sectors from its source or its line and its first
    // sector at its line's offset, else on the next multiple of
    // `partalignsectors` after what comes before it. A logical partition of
    // the MBR's extended one has its EBR a boundary before it.
    struct Partition {
        uint64_t firstsector = 0;
        uint64_t sectors = 0;
        uint64_t ebrsector = 0;  // a logical partition's EBR
    };
    std::vector<Partition> partitions;
    uint64_t partalignsectors = 1;
    uint64_t rawend = 0;  // the byte after the last raw blob: the image reaches at least there

    uint32_t sectorspercluster() const { return clusterbytes / sectorbytes; }
    /// Sectors of the fixed root directory, which follows the FATs.
    uint32_t rootdirsectors() const {
        return static_cast<uint32_t>((static_cast<uint64_t>(rootentries) * 32 + sectorbytes - 1) / sectorbytes);
    }
    uint64_t rootdirpos() const { return fatpos(numfats); }
    /// The volume's sectors before its data area: the reserved area, the
    /// FATs and a fixed root.
    uint64_t beforedatasectors() const { return beforedatasectors(fatsz); }
    /// The same with FATs of `fatsectors` sectors each.
    uint64_t beforedatasectors(uint64_t fatsectors) const {
        return reservedsectors + numfats * fatsectors + rootdirsectors();
    }
    uint64_t rootdirbytes() const { return static_cast<uint64_t>(rootdirsectors()) * sectorbytes; }
    /// Whether FSInfo and the backup boot sector are there (FAT32 only).
    bool hasfsinfo() const { return fsinfosector != 0; }
    /// The image byte where image sector `sector` starts.
    uint64_t sectorpos(uint64_t sector) const { return sector * sectorbytes; }
    /// The image byte where the partition's sector `sector` starts.
    uint64_t volumepos(uint64_t sector) const { return sectorpos(firstsector + sector); }
    uint64_t partitionpos() const { return volumepos(0); }
    /// The reserved area's bytes.
    uint64_t reservedbytes() const { return static_cast<uint64_t>(reservedsectors) * sectorbytes; }
    /// The most a boot sector file may fill: the reserved area but for the
    /// sectors that align the data area.
    uint64_t bootsectorroom() const { return static_cast<uint64_t>(reservedsectors - alignsectors) * sectorbytes; }
    /// The image byte of FAT copy `copy` (from 0), and its length.
    uint64_t fatpos(uint32_t copy) const { return volumepos(reservedsectors + static_cast<uint64_t>(copy) * fatsz); }
    uint64_t fatbytes() const { return static_cast<uint64_t>(fatsz) * sectorbytes; }
    /// The image byte of cluster `cluster`.
    uint64_t clusterpos(uint32_t cluster) const {
        return sectorpos(firstdatasector) + static_cast<uint64_t>(cluster - firstdatacluster) * clusterbytes;
    }
    uint64_t imagesectors() const { return imagebytes / sectorbytes; }
    /// Clusters that n bytes take, rounded up.
    uint32_t clustersfor(uint64_t bytes) const {
        return static_cast<uint32_t>((bytes + clusterbytes - 1) / clusterbytes);
    }
    /// Clusters of a directory of `records` records: the root takes at
    /// least one, so that the cluster BPB_RootClus names is allocated; a
    /// subdirectory also holds its "." and ".." entries. The fixed root of
    /// FAT12 and FAT16 takes none.
    uint32_t dirclusters(uint64_t records, bool isroot) const;
};

/// The shape a volume has without the shape's lines: 512-byte sectors,
/// 1 KiB clusters, FAT32, 128 reserved sectors, two FATs, the partition at
/// image sector 128.
VolumeLayout volumeshape();

/// The shape `settings` ask for: the one place where the sector size, the
/// cluster size, the FAT type and the partition's start are set. Where a
/// line gives the shape (fat, cluster, sector, volume or align), the data
/// area starts on a multiple of the cluster size, of 4 KiB and of the align
/// line's bytes, counted from the disk's start; a floppy of a standard
/// size keeps the layout DOS gives it unless an align line asks. The
/// reserved area of FAT12 and FAT16 is the boot sector file's, whole
/// sectors of it, so the file is measured here (one sector where it cannot
/// be: its open then fails in its turn). A fixed root whose count the
/// sectors round prints "rootentries = N", the count as built. Without a
/// cluster line, a volume line's volume gets the smallest cluster, up to
/// 32 KiB, that keeps its count in its type's range, "cluster = BYTES"
/// where that is not the default. Returns false after the line of a shape
/// the lines cannot give together.
bool volumeshape(const BuildSettings& settings, VolumeLayout& shape);

/// Whether MBR partition type `type` stands for a volume of type
/// `fattype`: its own types, or the EFI system partition.
bool parttypefits(uint8_t type, FatType fattype);

/// The BPB_RootEntCnt that `settings` give: 0 on FAT32, else the
/// rootentries line's count (512 without one) in whole sectors, rounded up,
/// or down to the most that 16 bits hold (65,520 records in 512-byte
/// sectors, 65,408 in 4 KiB ones).
uint32_t rootentrycount(const BuildSettings& settings);

/// The volume of shape `shape` with `dataclus` data clusters, which the
/// partition table follows with `trailingsectors` sectors of its own; the
/// reserved sectors grow to align the data area.
VolumeLayout makelayout(const VolumeLayout& shape, uint32_t dataclus, uint32_t trailingsectors);

/// The volume of shape `shape` over exactly `shape.volumesectors` sectors,
/// with as many clusters as they hold beside the FATs that number them,
/// the smallest FATs that do, and the reserved sectors that align the data
/// area after them; `dataclus` is 0 where not even the FATs fit.
VolumeLayout fitlayout(const VolumeLayout& shape, uint32_t trailingsectors);

/// The sizing step: counts the clusters the contents need, every directory
/// of `dirs` (the root first) and every file in them, and the boot manager
/// lines' files once more; settles the data clusters (the volume line's
/// exact size, else the size line's, the contents' or the type's fewest,
/// whichever is most), prints the two sizing lines and sizes `layout`,
/// which holds the volume's shape, for a partition table that adds
/// `trailingsectors` sectors at the end. Returns false, after its line,
/// for a count outside the type's range, contents larger than an exact
/// volume, and a volume reaching 4 GiB or more without a volume line.
bool sizevolume(const BuildSettings& settings, const std::vector<std::pmr::list<TreeNode>*>& dirs,
                uint32_t trailingsectors, VolumeLayout& layout);
