#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "tree/tree.h"

#include <algorithm>
#include <cstdio>

void addclusters(uint32_t& total, uint64_t n) {
    uint64_t sum = static_cast<uint64_t>(total) + n;
    total = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t VolumeLayout::dirclusters(uint64_t records, bool isroot) const {
    if (isroot)
        return std::max<uint32_t>(1, clustersfor(records * sizeof(DirEnt)));
    return clustersfor((records + 2) * sizeof(DirEnt));  // with "." and ".."
}

VolumeLayout volumeshape() {
    VolumeLayout layout;
    layout.sectorbytes = 512;
    layout.clusterbytes = 1024;
    layout.fattype = FatType::fat32;
    layout.firstsector = 128;
    layout.reservedsectors = 128;
    layout.fsinfosector = 1;
    layout.backupbootsector = 6;
    layout.numfats = 2;
    layout.media = 0xF8;  // a fixed disk
    layout.firstdatacluster = 2;
    return layout;
}

const char* filsystype(FatType type) {
    switch (type) {
    case FatType::fat32:
        return "FAT32   ";
    }
    return "";
}

VolumeLayout makelayout(const VolumeLayout& shape, uint32_t dataclus, uint32_t trailingsectors) {
    VolumeLayout layout = shape;
    layout.dataclus = dataclus;
    // one 4-byte FAT32 entry for every cluster number from 0 to the last,
    // rounded up to whole sectors
    const uint64_t fatentries = static_cast<uint64_t>(dataclus) + layout.firstdatacluster;
    layout.fatsz = static_cast<uint32_t>((fatentries * 4 + layout.sectorbytes - 1) / layout.sectorbytes);
    const uint64_t sectors = layout.reservedsectors + static_cast<uint64_t>(layout.numfats) * layout.fatsz +
                             static_cast<uint64_t>(layout.sectorspercluster()) * dataclus;
    layout.sectors = static_cast<uint32_t>(sectors);
    layout.firstdatasector = layout.firstsector + layout.reservedsectors + layout.numfats * layout.fatsz;
    uint64_t end = layout.firstsector + sectors;
    for (VolumeLayout::Partition& partition : layout.partitions) {
        const uint64_t align = layout.partalignsectors;
        partition.firstsector = (end + align - 1) / align * align;
        end = partition.firstsector + partition.sectors;
    }
    end = std::max(end, (layout.rawend + layout.sectorbytes - 1) / layout.sectorbytes);
    layout.imagebytes = layout.sectorpos(end + trailingsectors);
    return layout;
}

bool shapedisk(const BuildSettings& settings, const std::vector<uint64_t>& partitionbytes, uint64_t rawend,
               VolumeLayout& shape) {
    if (settings.haspartstart)
        shape.firstsector = settings.partstart;
    if (settings.partalign % shape.sectorbytes != 0) {
        std::printf("error partalign %llu is no multiple of the sector size %u\n",
                    static_cast<unsigned long long>(settings.partalign), static_cast<unsigned>(shape.sectorbytes));
        return false;
    }
    shape.partalignsectors = settings.partalign / shape.sectorbytes;
    shape.partitions.clear();
    for (const uint64_t bytes : partitionbytes)
        shape.partitions.push_back({0, (bytes + shape.sectorbytes - 1) / shape.sectorbytes});
    shape.rawend = rawend;
    return true;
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
    const uint32_t requested =
        static_cast<uint32_t>(static_cast<uint64_t>(settings.sizemb) * (1u << 20) / shape.clusterbytes);
    // a volume's type follows from its cluster count alone: below this
    // count every reader takes it for FAT12 or FAT16
    const uint32_t dataclus = std::max({requested, mintotalclus, minfat32clusters});
    std::printf("mintotalclus = 0x%X\n", mintotalclus);
    std::printf("dataclus = 0x%X\n", dataclus);
    // every byte position of the volume, and of the table after it, must
    // fit in 32 bits; further partitions may lie beyond
    layout = makelayout(shape, dataclus, trailingsectors);
    if (layout.sectorpos(static_cast<uint64_t>(layout.firstsector) + layout.sectors + trailingsectors) > UINT32_MAX) {
        std::printf("image too large\n");
        return false;
    }
    return true;
}
