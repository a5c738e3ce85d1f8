#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "tree/tree.h"

#include <cstdio>

void addclusters(uint32_t& total, uint64_t n) {
    uint64_t sum = static_cast<uint64_t>(total) + n;
    total = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t dirclusters(uint64_t entries, bool isroot) {
    if (isroot)
        return std::max<uint32_t>(1, clustersfor(entries * sizeof(DirEnt)));
    return clustersfor((entries + 2) * sizeof(DirEnt));  // with "." and ".."
}

uint32_t fatsectors(uint32_t dataclus) {
    return static_cast<uint32_t>(((static_cast<uint64_t>(dataclus) + 2) * 4 + BPB_BytsPerSec - 1) /
                                 BPB_BytsPerSec);
}

uint64_t partitionsectors(uint32_t dataclus) {
    return BPB_RsvdSecCnt + static_cast<uint64_t>(BPB_NumFATs) * fatsectors(dataclus) +
           static_cast<uint64_t>(BPB_SecPerClus) * dataclus;
}

uint64_t imagebytes(uint32_t dataclus) {
    return (BPB_HiddSec + partitionsectors(dataclus)) * BPB_BytsPerSec;
}

uint32_t firstdatasector(uint32_t fatsz) {
    return BPB_RsvdSecCnt + BPB_HiddSec + BPB_NumFATs * fatsz;
}

VolumeLayout makelayout(uint32_t dataclus, uint32_t trailingsectors) {
    VolumeLayout layout;
    layout.dataclus = dataclus;
    layout.fatsz = fatsectors(dataclus);
    layout.firstsector = BPB_HiddSec;
    layout.sectors = static_cast<uint32_t>(partitionsectors(dataclus));
    layout.firstdatasector = firstdatasector(layout.fatsz);
    layout.imagebytes = imagebytes(dataclus) + static_cast<uint64_t>(trailingsectors) * BPB_BytsPerSec;
    return layout;
}

bool sizevolume(BuildSettings& settings, const std::vector<std::pmr::list<DirEntWrap>*>& dirent_list,
                uint32_t trailingsectors, VolumeLayout& layout) {
    for (size_t i = 0; i < dirent_list.size(); ++i)
        addclusters(settings.mintotalclus, dirclusters(dirrecords(*dirent_list[i]), i == 0));
    if (settings.dataclus < settings.mintotalclus)
        settings.dataclus = settings.mintotalclus;
    // a volume's type follows from its cluster count alone: below this
    // count every reader takes it for FAT12 or FAT16
    if (settings.dataclus < minfat32clusters)
        settings.dataclus = minfat32clusters;
    std::printf("mintotalclus = 0x%X\n", settings.mintotalclus);
    std::printf("dataclus = 0x%X\n", settings.dataclus);
    // every byte position of the image must fit in 32 bits
    layout = makelayout(settings.dataclus, trailingsectors);
    if (layout.imagebytes > UINT32_MAX) {
        std::printf("image too large\n");
        return false;
    }
    return true;
}
