#include "writer/disklayout.h"

#include "deffile/deffile.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/diskparts.h"
#include "writer/partitiontable.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string describe(const DiskPlace& place) {
    return place.what + " (bytes " + std::to_string(place.begin) + " to " + std::to_string(place.end - 1) + ")";
}

bool overlaps(const DiskPlace& a, const DiskPlace& b) { return a.begin < b.end && b.begin < a.end; }

}  // namespace

bool shapedisk(const BuildSettings& settings, const std::vector<uint64_t>& partitionbytes, uint64_t rawend,
               VolumeLayout& shape) {
    // without a table the volume is the disk from its first sector
    if (settings.nopartition && (settings.haspartstart || !settings.partitions.empty())) {
        reportline("error nopartition beside %s\n", settings.haspartstart ? "partstart" : "partition");
        return false;
    }
    if (settings.haspartstart)
        shape.firstsector = settings.partstart;
    if (settings.partalign % shape.sectorbytes != 0) {
        reportline("error partalign %llu is no multiple of the sector size %u\n",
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

bool placepartitions(VolumeLayout& layout, uint32_t trailingsectors) {
    uint64_t end = layout.firstsector + static_cast<uint64_t>(layout.sectors);
    for (VolumeLayout::Partition& partition : layout.partitions) {
        const uint64_t align = layout.partalignsectors;
        partition.firstsector = (end + align - 1) / align * align;
        end = partition.firstsector + partition.sectors;
    }
    end = std::max(end, (layout.rawend + layout.sectorbytes - 1) / layout.sectorbytes);
    // what the volume's sizing set: the volume and the table after it
    layout.imagebytes = std::max(layout.imagebytes, layout.sectorpos(end + trailingsectors));
    // the MBR's and the GPT's sector counts and the BPB's are 32-bit
    if (layout.imagesectors() > UINT32_MAX) {
        reportline("image too large\n");
        return false;
    }
    return true;
}

std::vector<DiskPlace> diskplaces(const BuildSettings& settings, const PartitionTable& table,
                                  const VolumeLayout& layout, const DiskParts& parts) {
    std::vector<DiskPlace> places;
    for (const DiskExtent& extent : table.extents(layout)) {
        DiskPlace place{layout.sectorpos(extent.first), layout.sectorpos(extent.first + extent.sectors), extent.what};
        // the MBR file is copied whole: all of it is the MBR's
        if (extent.first == 0)
            place.end = std::max(place.end, parts.mbr.bytes);
        places.push_back(place);
    }
    places.push_back({layout.partitionpos(), layout.volumepos(layout.sectors), "the fat volume"});
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const VolumeLayout::Partition& partition = layout.partitions[i];
        const std::string& path = settings.partitions[i].path;
        places.push_back({layout.sectorpos(partition.firstsector),
                          layout.sectorpos(partition.firstsector + partition.sectors),
                          "partition " + std::to_string(i + 2) + (path.empty() ? "" : " " + path)});
    }
    for (size_t i = 0; i < parts.raws.size(); ++i) {
        const uint64_t offset = settings.raws[i].offset;
        if (parts.raws[i].bytes != 0)  // an empty file takes no byte
            places.push_back({offset, offset + parts.raws[i].bytes, "raw " + settings.raws[i].path});
    }
    return places;
}

bool checkdiskplaces(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                     const DiskParts& parts) {
    // a GPT header follows sector 0: an MBR file reaching into it
    if (parts.mbr.bytes > table.mbrbytes()) {
        reportline("mbr too large for gpt %s\n", settings.mbr.c_str());
        return false;
    }
    // each place against those before it, the later one named first
    const std::vector<DiskPlace> places = diskplaces(settings, table, layout, parts);
    for (size_t later = 0; later < places.size(); ++later)
        for (size_t earlier = 0; earlier < later; ++earlier)
            if (overlaps(places[later], places[earlier])) {
                reportline("%s overlaps %s\n", describe(places[later]).c_str(), describe(places[earlier]).c_str());
                return false;
            }
    return table.check(layout);
}

bool layoutdisk(const BuildSettings& settings, const std::vector<DirList*>& dirs, DiskParts& parts,
                std::unique_ptr<PartitionTable>& table, VolumeLayout& layout) {
    if (!measurediskparts(settings, parts))
        return false;
    if (!shapedisk(settings, parts.partitionbytes(), parts.rawend(settings), layout))
        return false;
    table = makepartitiontable(settings, layout);
    return sizevolume(settings, dirs, table->trailingsectors(), layout) &&
           placepartitions(layout, table->trailingsectors()) && checkdiskplaces(settings, *table, layout, parts);
}
