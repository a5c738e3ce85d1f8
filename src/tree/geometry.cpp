#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "host/host.h"
#include "report/report.h"
#include "tree/tree.h"

#include <algorithm>
#include <cstdio>
#include <string>

void addclusters(uint32_t& total, uint64_t n) {
    uint64_t sum = static_cast<uint64_t>(total) + n;
    total = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t VolumeLayout::dirclusters(uint64_t records, bool isroot) const {
    if (isroot && rootentries != 0)
        return 0;  // the fixed root lies before the data area
    if (isroot)
        return std::max<uint32_t>(1, clustersfor(records * sizeof(DirEnt)));
    return clustersfor((records + 2) * sizeof(DirEnt));  // with "." and ".."
}

namespace {

// The bytes ahead of the volume on a partitioned disk, and FAT32's reserved
// area: 64 KiB whatever the sector size, so that the partition starts at
// byte 65,536 and a boot sector file that fits one shape fits all.
constexpr uint32_t bootareabytes = 65536;
constexpr uint32_t defaultclusterbytes = 1024;
constexpr uint32_t maxclusterbytes = 32768;
constexpr uint32_t defaultsectorbytes = 512;
constexpr uint32_t defaultrootentries = 512;
// The data area's least boundary where the shape's lines are given: the
// block of SD cards and of disks of 4 KiB sectors.
constexpr uint32_t dataalignbytes = 4096;

// The standard floppy formats: a volume of one of these sizes without a
// partition table gets that floppy's media byte and CHS geometry, so that
// boot code reading it by cylinder, head and sector finds its sectors.
struct FloppyFormat {
    uint64_t bytes;
    uint8_t media;
    uint16_t sectorspertrack;
    uint16_t heads;
};
constexpr FloppyFormat floppyformats[] = {
    {360 * 1024, 0xFD, 9, 2},    // 5.25" double density
    {720 * 1024, 0xF9, 9, 2},    // 3.5" double density
    {1200 * 1024, 0xF9, 15, 2},  // 5.25" high density
    {1440 * 1024, 0xF0, 18, 2},  // 3.5" high density
    {2880 * 1024, 0xF0, 36, 2},  // 3.5" extra density
};

FatType fattypeof(uint8_t bits) {
    switch (bits) {
    case 12:
        return FatType::fat12;
    case 16:
        return FatType::fat16;
    default:
        return FatType::fat32;
    }
}

unsigned fatbitsof(FatType type) {
    switch (type) {
    case FatType::fat12:
        return 12;
    case FatType::fat16:
        return 16;
    case FatType::fat32:
        break;
    }
    return 32;
}

// Sectors of one FAT of `layout`'s type for `clusters` data clusters: an
// entry for every cluster number from 0, 12 bits packed, 16 or 32 bits
// each, rounded up to whole sectors.
uint64_t fatsectors(const VolumeLayout& layout, uint64_t clusters) {
    const uint64_t entries = clusters + layout.firstdatacluster;
    const uint64_t bytes = layout.fattype == FatType::fat12   ? (entries * 3 + 1) / 2
                           : layout.fattype == FatType::fat16 ? entries * 2
                                                              : entries * 4;
    return (bytes + layout.sectorbytes - 1) / layout.sectorbytes;
}

// The image sector of the data area of `layout`, whose FATs have `fatsz`
// sectors, before its reserved sectors grow to align it.
uint64_t unaligneddata(const VolumeLayout& layout, uint64_t fatsz) {
    return layout.firstsector + layout.beforedatasectors(fatsz);
}

// The sectors the reserved area takes on for the data area of FATs of
// `fatsz` sectors to start on its boundary.
uint32_t alignment(const VolumeLayout& layout, uint64_t fatsz) {
    const uint64_t align = layout.dataalignsectors;
    return static_cast<uint32_t>((align - unaligneddata(layout, fatsz) % align) % align);
}

// Of an exact volume whose FATs have `fatsz` sectors: the clusters that
// fit after the aligned data area's start.
uint64_t fittingclusters(const VolumeLayout& layout, uint64_t fatsz) {
    const uint64_t end = static_cast<uint64_t>(layout.firstsector) + layout.volumesectors;
    const uint64_t data = unaligneddata(layout, fatsz) + alignment(layout, fatsz);
    return end > data ? (end - data) / layout.sectorspercluster() : 0;
}

// The data clusters an exact volume of `shape` holds, and each FAT's
// sectors, in 64 bits, past what a FAT numbers where the volume is that
// large. A larger FAT leaves fewer clusters, and fewer clusters need no
// larger FAT: the FATs that number every cluster they leave room for are
// all those from the smallest one up. FATs for every cluster the sectors
// would hold without them are among them; the search finds the smallest,
// and with it the alignment and the clusters.
uint64_t exactclusters(const VolumeLayout& shape, uint64_t& fatsz) {
    uint64_t low = 1;
    uint64_t high = fatsectors(shape, fittingclusters(shape, 0));
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        if (fatsectors(shape, fittingclusters(shape, middle)) <= middle)
            high = middle;
        else
            low = middle + 1;
    }
    fatsz = high;
    return fittingclusters(shape, high);
}

// The positions that follow from the clusters, the FAT size and the
// volume's sectors, `sectors` counted in 64 bits so that a count past 32
// bits shows in the image's length: the volume's, and the table's
// `trailingsectors` after it. The disk's placement lays what else the disk
// holds around them.
void placevolume(VolumeLayout& layout, uint64_t sectors, uint32_t trailingsectors) {
    layout.sectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
    layout.firstdatasector = layout.firstsector + layout.beforedatasectors();
    layout.imagebytes = layout.sectorpos(layout.firstsector + sectors + trailingsectors);
}

// The FAT12 or FAT16 reserved area: the boot sector file's whole sectors,
// one at least, no more than a FAT32 volume's 64 KiB (a longer file is
// refused when it is read).
uint32_t bootsectorsectors(const std::string& path, uint32_t sectorbytes) {
    uint32_t length = 0;
    if (getfilesize(path, length) != SizeStatus::ok)
        return 1;
    const uint64_t sectors = (static_cast<uint64_t>(length) + sectorbytes - 1) / sectorbytes;
    return static_cast<uint32_t>(std::clamp<uint64_t>(sectors, 1, bootareabytes / sectorbytes));
}

}  // namespace

VolumeLayout volumeshape() {
    VolumeLayout layout;
    layout.sectorbytes = defaultsectorbytes;
    layout.clusterbytes = defaultclusterbytes;
    layout.fattype = FatType::fat32;
    layout.firstsector = bootareabytes / layout.sectorbytes;
    layout.reservedsectors = bootareabytes / layout.sectorbytes;
    layout.fsinfosector = 1;
    layout.backupbootsector = 6;
    layout.numfats = 2;
    layout.media = 0xF8;  // a fixed disk
    layout.firstdatacluster = 2;
    layout.sectorspertrack = 63;  // the largest, as on any disk of this size
    layout.heads = 255;
    layout.drivenumber = 0x80;
    return layout;
}

bool parttypefits(uint8_t type, FatType fattype) {
    if (type == parttypeefi)
        return true;
    switch (fattype) {
    case FatType::fat12:
        return type == parttypefat12;
    case FatType::fat16:
        return type == parttypefat16small || type == parttypefat16 || type == parttypefat16lba;
    case FatType::fat32:
        break;
    }
    return type == parttypefat32 || type == parttypefat32lba;
}

uint32_t rootentrycount(const BuildSettings& settings) {
    if (fattypeof(settings.fatbits) == FatType::fat32)
        return 0;
    const uint32_t asked = settings.rootentries != 0 ? settings.rootentries : defaultrootentries;
    // the fixed root fills whole sectors, as readers take it: rounded up,
    // or down to the whole sectors that BPB_RootEntCnt's 16 bits hold
    const uint32_t persector = (settings.sectorbytes != 0 ? settings.sectorbytes : defaultsectorbytes) /
                               static_cast<uint32_t>(sizeof(DirEnt));
    return std::min((asked + persector - 1) / persector, UINT16_MAX / persector) * persector;
}

bool volumeshape(const BuildSettings& settings, VolumeLayout& shape) {
    shape = volumeshape();
    if (settings.nopartition && (!settings.mbr.empty() || settings.gpt || settings.parttype != 0)) {
        reportline("error nopartition beside %s\n", !settings.mbr.empty() ? "mbr" : settings.gpt ? "gpt" : "parttype");
        return false;
    }
    shape.fattype = fattypeof(settings.fatbits);
    if (settings.parttype != 0 && !parttypefits(settings.parttype, shape.fattype)) {
        reportline("error bad partition type %s line %d\n", settings.parttypetext.c_str(), settings.parttypeline);
        return false;
    }
    if (settings.sectorbytes != 0)
        shape.sectorbytes = settings.sectorbytes;
    // a cluster is one sector at least
    shape.clusterbytes = settings.clusterbytes != 0 ? settings.clusterbytes
                                                    : std::max(defaultclusterbytes, shape.sectorbytes);
    if (shape.clusterbytes < shape.sectorbytes) {
        reportline("error cluster smaller than sector %u\n", static_cast<unsigned>(shape.clusterbytes));
        return false;
    }
    if (settings.rootentries != 0 && shape.fattype == FatType::fat32) {
        reportline("error rootentries on FAT32\n");
        return false;
    }
    if (settings.volumebytes % shape.sectorbytes != 0) {
        reportline("error volume not in whole sectors %s\n", settings.volumetext.c_str());
        return false;
    }
    shape.volumesectors = settings.volumebytes / shape.sectorbytes;
    shape.firstsector = settings.nopartition ? 0 : bootareabytes / shape.sectorbytes;
    if (shape.fattype == FatType::fat32) {
        shape.reservedsectors = bootareabytes / shape.sectorbytes;
    } else {
        // no FSInfo and no backup: the boot sector file alone
        shape.reservedsectors = bootsectorsectors(settings.bootsector, shape.sectorbytes);
        shape.fsinfosector = 0;
        shape.backupbootsector = 0;
        shape.rootentries = rootentrycount(settings);
        if (settings.rootentries != 0 && shape.rootentries != settings.rootentries)
            reportline("rootentries = %u\n", static_cast<unsigned>(shape.rootentries));
    }
    bool floppy = false;
    if (settings.nopartition && shape.sectorbytes == 512) {
        for (const FloppyFormat& format : floppyformats) {
            if (format.bytes == settings.volumebytes) {
                shape.media = format.media;
                shape.sectorspertrack = format.sectorspertrack;
                shape.heads = format.heads;
                shape.drivenumber = 0x00;  // the BIOS's first floppy drive
                floppy = true;
            }
        }
    }
    // A definition without the shape's lines keeps the layout of old. A
    // floppy keeps DOS's, as mkfs.fat leaves volumes of a floppy's size
    // unaligned: boot code written for it may know where its root lies.
    const bool shaped = settings.fatbits != 0 || settings.clusterbytes != 0 || settings.sectorbytes != 0 ||
                        settings.volumebytes != 0 || settings.alignbytes != 0;
    const auto align = [&] {
        if (shaped && (!floppy || settings.alignbytes != 0))
            shape.dataalignsectors =
                std::max({shape.clusterbytes, dataalignbytes, settings.alignbytes}) / shape.sectorbytes;
    };
    align();
    // without a cluster line, an exact volume takes the smallest cluster
    // that keeps its count in its type's range, as mkfs.fat picks one by size
    const uint32_t defaultcluster = shape.clusterbytes;
    uint64_t fatsz = 0;
    while (settings.clusterbytes == 0 && shape.volumesectors != 0 && shape.clusterbytes < maxclusterbytes &&
           exactclusters(shape, fatsz) > maxclusters(shape.fattype)) {
        shape.clusterbytes *= 2;
        align();
    }
    if (shape.clusterbytes != defaultcluster)
        reportline("cluster = %u\n", static_cast<unsigned>(shape.clusterbytes));
    return true;
}

const char* filsystype(FatType type) {
    switch (type) {
    case FatType::fat12:
        return "FAT12   ";
    case FatType::fat16:
        return "FAT16   ";
    case FatType::fat32:
        return "FAT32   ";
    }
    return "";
}

uint32_t minclusters(FatType type) {
    switch (type) {
    case FatType::fat12:
        return 1;
    case FatType::fat16:
        return minfat16clusters;
    case FatType::fat32:
        break;
    }
    return minfat32clusters;
}

uint32_t maxclusters(FatType type) {
    switch (type) {
    case FatType::fat12:
        return minfat16clusters - 1;
    case FatType::fat16:
        return minfat32clusters - 1;
    case FatType::fat32:
        break;
    }
    return maxfat32clusters;
}


VolumeLayout makelayout(const VolumeLayout& shape, uint32_t dataclus, uint32_t trailingsectors) {
    VolumeLayout layout = shape;
    layout.dataclus = dataclus;
    layout.fatsz = static_cast<uint32_t>(fatsectors(layout, dataclus));
    layout.alignsectors = alignment(layout, layout.fatsz);
    layout.reservedsectors += layout.alignsectors;
    const uint64_t sectors =
        layout.beforedatasectors() + static_cast<uint64_t>(layout.sectorspercluster()) * dataclus;
    placevolume(layout, sectors, trailingsectors);
    return layout;
}

VolumeLayout fitlayout(const VolumeLayout& shape, uint32_t trailingsectors) {
    VolumeLayout layout = shape;
    uint64_t fatsz = 0;
    const uint64_t clusters = exactclusters(layout, fatsz);
    layout.fatsz = static_cast<uint32_t>(std::min<uint64_t>(fatsz, UINT32_MAX));
    layout.dataclus = static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX));
    layout.alignsectors = alignment(layout, layout.fatsz);
    layout.reservedsectors += layout.alignsectors;
    placevolume(layout, layout.volumesectors, trailingsectors);
    return layout;
}

bool sizevolume(const BuildSettings& settings, const std::vector<std::pmr::list<TreeNode>*>& dirs,
                uint32_t trailingsectors, VolumeLayout& layout) {
    const VolumeLayout shape = layout;
    // what the contents need: every directory's clusters and every file's,
    // and each boot manager line's file once more
    uint32_t mintotalclus = 0;
    for (const uint32_t size : settings.bootmgrsizes)
        addclusters(mintotalclus, shape.clustersfor(size));
    for (size_t i = 0; i < dirs.size(); ++i) {
        addclusters(mintotalclus, shape.dirclusters(dirrecords(*dirs[i]), i == 0));
        for (const TreeNode& node : *dirs[i])
            if (!node.entry.isdir() && !node.entry.islabel())
                addclusters(mintotalclus, shape.clustersfor(node.entry.DIR_FileSize));
    }
    const unsigned bits = fatbitsof(shape.fattype);
    uint64_t dataclus = 0;
    if (shape.volumesectors != 0) {
        // an exact volume: the clusters its sectors hold, the size line's
        // request aside, counted whole however many they are
        layout = fitlayout(shape, trailingsectors);
        uint64_t fatsz = 0;
        dataclus = exactclusters(shape, fatsz);
    } else {
        const uint32_t requested =
            static_cast<uint32_t>(static_cast<uint64_t>(settings.sizemb) * (1u << 20) / shape.clusterbytes);
        // below the type's fewest, every reader would take it for another type
        dataclus = std::max({requested, mintotalclus, minclusters(shape.fattype)});
        layout = makelayout(shape, static_cast<uint32_t>(dataclus), trailingsectors);
    }
    reportline("mintotalclus = 0x%X\n", mintotalclus);
    reportline("dataclus = 0x%llX\n", static_cast<unsigned long long>(dataclus));
    if (dataclus < mintotalclus) {
        reportline("volume too small for 0x%X clusters\n", mintotalclus);
        return false;
    }
    // Without a volume line every byte position of the volume and of the
    // table after it fits in 32 bits, as it always has (further partitions
    // may lie beyond); with one, the image's sectors must (the MBR's and the
    // boot sector's counts are 32-bit).
    if (shape.volumesectors == 0 &&
        layout.sectorpos(static_cast<uint64_t>(layout.firstsector) + layout.sectors + trailingsectors) > UINT32_MAX) {
        reportline("image too large\n");
        return false;
    }
    // the count every reader decides the type by must give the type asked for
    if (dataclus > maxfat32clusters || fattypefor(dataclus) > shape.fattype) {
        reportline("too many clusters for FAT%u: %llu\n", bits, static_cast<unsigned long long>(dataclus));
        return false;
    }
    if (dataclus == 0 || fattypefor(dataclus) < shape.fattype) {
        reportline("too few clusters for FAT%u: %llu\n", bits, static_cast<unsigned long long>(dataclus));
        return false;
    }
    // the volume and its table alone; the disk's placement holds the whole
    // disk to the same
    if (layout.imagesectors() > UINT32_MAX) {
        reportline("image too large\n");
        return false;
    }
    return true;
}
