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

// The extended partition holds its EBRs and logical partitions: they lie
// in it, and only they may.
bool overlaps(const DiskPlace& a, const DiskPlace& b) {
    if ((a.holder && b.held) || (a.held && b.holder))
        return false;
    return a.begin < b.end && b.begin < a.end;
}

}  // namespace

bool shapedisk(const BuildSettings& settings, const std::vector<uint64_t>& partitionbytes, uint64_t rawend,
               VolumeLayout& shape) {
    // without a table the volume is the disk from its first sector
    if (settings.nopartition && (settings.haspartstart || !settings.partitions.empty() || settings.disksize != 0)) {
        reportline("error nopartition beside %s\n",
                   settings.haspartstart ? "partstart" : settings.partitions.empty() ? "disksize" : "partition");
        return false;
    }
    if (settings.haspartstart)
        shape.firstsector = settings.partstart;
    if (settings.partalign % shape.sectorbytes != 0) {
        reportline("error partalign %llu is no multiple of the sector size %u\n",
                    static_cast<unsigned long long>(settings.partalign), static_cast<unsigned>(shape.sectorbytes));
        return false;
    }
    if (settings.disksize % shape.sectorbytes != 0) {
        reportline("error disksize %s is no multiple of the sector size %u\n", settings.disksizetext.c_str(),
                   static_cast<unsigned>(shape.sectorbytes));
        return false;
    }
    for (size_t i = 0; i < settings.partitions.size(); ++i) {
        const PartitionLine& line = settings.partitions[i];
        if (line.offset % shape.sectorbytes != 0) {
            reportline("error partition offset %s is no multiple of the sector size %u line %d\n",
                       line.offsettext.c_str(), static_cast<unsigned>(shape.sectorbytes), line.lineno);
            return false;
        }
        // what is left is what follows every other partition
        if (line.rest && i + 1 != settings.partitions.size()) {
            reportline("error only the last partition takes rest line %d\n", line.lineno);
            return false;
        }
        if (line.rest && settings.disksize == 0) {
            reportline("error rest without disksize line %d\n", line.lineno);
            return false;
        }
    }
    shape.partalignsectors = settings.partalign / shape.sectorbytes;
    shape.partitions.clear();
    // a partition of the rest takes a sector at least until the disk's size is known
    for (const uint64_t bytes : partitionbytes)
        shape.partitions.push_back({0, std::max<uint64_t>(1, (bytes + shape.sectorbytes - 1) / shape.sectorbytes)});
    shape.rawend = rawend;
    return true;
}

bool placepartitions(const BuildSettings& settings, const PartitionTable& table, VolumeLayout& layout) {
    const uint64_t align = layout.partalignsectors;
    uint64_t end = layout.firstsector + static_cast<uint64_t>(layout.sectors);
    uint64_t furthest = end;  // an offset may place a partition before one placed earlier
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        VolumeLayout::Partition& partition = layout.partitions[i];
        const PartitionLine& line = settings.partitions[i];
        const uint64_t boundary = (end + align - 1) / align * align;
        // a logical partition's EBR in the first sector of the gap before
        // it: the EBR on a boundary, the partition on the next
        const bool logical = table.islogical(i);
        if (line.hasoffset)
            partition.firstsector = line.offset / layout.sectorbytes;
        else
            partition.firstsector = logical ? boundary + align : boundary;
        if (logical)
            partition.ebrsector = partition.firstsector - std::min(partition.firstsector, align);
        // the partitions after one placed by hand follow it
        end = partition.firstsector + partition.sectors;
        furthest = std::max(furthest, end);
    }
    end = std::max(furthest, (layout.rawend + layout.sectorbytes - 1) / layout.sectorbytes);
    // what the volume's sizing set: the volume and the table after it
    const uint64_t needed = std::max(layout.imagesectors(), end + table.trailingsectors());
    uint64_t sectors = needed;
    if (settings.disksize != 0) {
        sectors = settings.disksize / layout.sectorbytes;
        if (sectors > table.maxsectors()) {
            reportline("error disksize %s is more than the table's %llu sectors\n", settings.disksizetext.c_str(),
                       static_cast<unsigned long long>(table.maxsectors()));
            return false;
        }
        if (sectors < needed) {
            reportline("error disksize %s is smaller than the disk's %llu bytes\n", settings.disksizetext.c_str(),
                       static_cast<unsigned long long>(layout.sectorpos(needed)));
            return false;
        }
        // the last partition up to the table's sectors at the disk's end
        if (!settings.partitions.empty() && settings.partitions.back().rest) {
            VolumeLayout::Partition& last = layout.partitions.back();
            last.sectors = sectors - table.trailingsectors() - last.firstsector;
        }
    }
    // the MBR's and the BPB's sector counts are 32-bit
    if (sectors > table.maxsectors()) {
        reportline("image too large\n");
        return false;
    }
    layout.imagebytes = layout.sectorpos(sectors);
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
        place.held = extent.inextended;
        places.push_back(place);
    }
    for (const DiskExtent& extent : table.containers(layout)) {
        DiskPlace place{layout.sectorpos(extent.first), layout.sectorpos(extent.first + extent.sectors), extent.what};
        place.holder = true;
        places.push_back(place);
    }
    places.push_back({layout.partitionpos(), layout.volumepos(layout.sectors), "the fat volume"});
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const VolumeLayout::Partition& partition = layout.partitions[i];
        const std::string& path = settings.partitions[i].path;
        DiskPlace place{layout.sectorpos(partition.firstsector),
                        layout.sectorpos(partition.firstsector + partition.sectors),
                        "partition " + std::to_string(table.number(i)) + (path.empty() ? "" : " " + path)};
        place.held = table.islogical(i);
        places.push_back(place);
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
    return sizevolume(settings, dirs, table->trailingsectors(), layout) && placepartitions(settings, *table, layout) &&
           checkdiskplaces(settings, *table, layout, parts);
}
