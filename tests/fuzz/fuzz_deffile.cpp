// Fuzz target: a whole definition file's text through the reader, the boot
// manager placement, the tree building, the disk's partitions and blobs
// measured and shaped, the sizing and the check of every place. Every path it may
// open is confined to a scratch directory made at start-up.
#include "deffile/deffile.h"
#include "host/host.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "writer/disklayout.h"
#include "writer/diskparts.h"
#include "writer/partitiontable.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string scratchdir;

void removescratch() {
    std::error_code err;
    std::filesystem::remove_all(scratchdir, err);
}

bool confined(const std::string& path) {
    return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char scratch[] = "/tmp/mkfatimg-fuzz-XXXXXX";
    if (!mkdtemp(scratch) || chdir(scratch) != 0)
        std::abort();
    scratchdir = scratch;
    std::atexit(removescratch);
    std::ofstream("a.bin") << std::string(3000, 'a');
    std::ofstream("b") << "";
    std::ofstream("boot.bin") << std::string(512, 'b');
    mkdir("d", 0755);
    if (!std::freopen("/dev/null", "w", stdout))  // the reader prints a line for every command
        std::abort();
    HostFault fault;
    fault.allowpath = confined;
    sethostfault(fault);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    BuildSettings settings;
    if (!readdeffile(in, settings))
        return 0;
    VolumeLayout layout;
    if (!volumeshape(settings, layout))
        return 0;
    ImageTree tree;
    if (!buildtree(settings, tree))
        return 0;
    DiskParts disk;
    if (!measurediskparts(settings, disk) || !shapedisk(settings, disk.partitionbytes(), disk.rawend(settings), layout))
        return 0;
    const VolumeLayout shape = layout;
    const auto table = makepartitiontable(settings, shape);
    if (!sizevolume(settings, tree.dirs, table->trailingsectors(), layout))
        return 0;
    // an image that passed the sizing fits 32-bit positions up to the end of
    // the volume and its table without a volume line, and 32-bit sector
    // counts with one; its clusters are its type's
    const uint64_t volumeend = layout.sectorpos(uint64_t{layout.firstsector} + layout.sectors);
    if ((settings.volumebytes == 0 && volumeend + layout.sectorpos(table->trailingsectors()) > UINT32_MAX) ||
        layout.imagesectors() > UINT32_MAX || fattypefor(layout.dataclus) != layout.fattype ||
        layout.dataclus > maxfat32clusters ||
        layout.clusterpos(layout.dataclus + layout.firstdatacluster) > volumeend)
        __builtin_trap();
    if (!placepartitions(settings, *table, layout) || !checkdiskplaces(settings, *table, layout, disk))
        return 0;
    // every partition at its offset, or after the one before on its
    // boundary (a logical one a boundary further, its EBR on the boundary),
    // within the image and before the table's own sectors at its end; every
    // blob within; a disksize is the image's length
    const uint64_t align = layout.partalignsectors;
    uint64_t end = uint64_t{layout.firstsector} + layout.sectors, furthest = end;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const VolumeLayout::Partition& partition = layout.partitions[i];
        const PartitionLine& line = settings.partitions[i];
        const bool logical = table->islogical(i);
        // where the boundary after the one before lies: the partition, or its EBR
        const uint64_t onboundary = logical ? partition.ebrsector : partition.firstsector;
        const bool placed = line.hasoffset ? layout.sectorpos(partition.firstsector) == line.offset
                                           : onboundary >= end && onboundary % align == 0 &&
                                                 (!logical || partition.firstsector == partition.ebrsector + align);
        if (!placed || partition.sectors == 0)
            __builtin_trap();
        end = partition.firstsector + partition.sectors;
        furthest = std::max(furthest, end);
    }
    if (furthest + table->trailingsectors() > layout.imagesectors() || disk.rawend(settings) > layout.imagebytes ||
        (settings.disksize != 0 && layout.imagebytes != settings.disksize))
        __builtin_trap();
    return 0;
}
