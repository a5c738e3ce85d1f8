// The disk's one placement pass: every input measured, the volume and the
// further partitions placed on their boundaries, and every stretch of the
// disk that holds something (the MBR file, the partition table's own
// sectors, the volume, each further partition, each raw blob) checked
// against every other, all before the output is touched.
#pragma once

#include "tree/tree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct BuildSettings;
struct VolumeLayout;
struct DiskParts;
class PartitionTable;

/// A stretch of the disk in bytes, [begin, end), and what a refusal calls
/// it ("the fat volume").
struct DiskPlace {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string what;
    bool holder = false;  // the MBR's extended partition, which holds every place `held`
    bool held = false;    // an EBR or a logical partition
};

/// The disk around the volume: the volume's first sector (`partstart`,
/// else byte 65,536), the further partitions' boundary and the sectors of
/// each of `partitionbytes`, rounded up to whole sectors (one at least, for
/// a partition of the rest), and `rawend`, the byte after the raw blob that
/// ends last. False, after its line, for a boundary, a disksize or a
/// partition's offset inside a sector, a rest on a partition before the
/// last or without disksize, and for partstart, a partition line or
/// disksize beside nopartition.
bool shapedisk(const BuildSettings& settings, const std::vector<uint64_t>& partitionbytes, uint64_t rawend,
               VolumeLayout& shape);

/// Places each further partition of the sized volume `layout` at its
/// line's offset, else on the next boundary after what comes before it (a
/// logical partition one boundary further, its EBR on the boundary), and
/// lengthens the image over them, over the raw blobs and over the table's
/// trailing sectors; to the disksize where there is one, which the last
/// partition then fills up to those sectors where its size is rest. False,
/// after its line, for a disksize smaller than the disk or larger than
/// `table` describes, and for an image past its sectors ("image too
/// large").
bool placepartitions(const BuildSettings& settings, const PartitionTable& table, VolumeLayout& layout);

/// Every stretch of the laid-out disk that holds something, in the order
/// they are checked: the table's own sectors (sector 0 over the MBR file's
/// whole length, each EBR), the extended partition, the volume, each
/// further partition, each raw blob that holds a byte.
std::vector<DiskPlace> diskplaces(const BuildSettings& settings, const PartitionTable& table,
                                  const VolumeLayout& layout, const DiskParts& parts);

/// Refuses an MBR file longer than `table` leaves whole, then, with one
/// line naming both sides, any two of the disk's places that overlap (the
/// extended partition holds its own), then whatever `table` cannot
/// describe. False after its line.
bool checkdiskplaces(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                     const DiskParts& parts);

/// The placement pass: measures the partition and raw lines' files and the
/// MBR file into `parts`, shapes the disk around the volume, makes the
/// partition table `table`, sizes the volume from the directories `dirs`,
/// places the further partitions and checks every place. False after the
/// line of the first failure.
bool layoutdisk(const BuildSettings& settings, const std::vector<DirList*>& dirs, DiskParts& parts,
                std::unique_ptr<PartitionTable>& table, VolumeLayout& layout);
