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
};

/// The disk around the volume: the volume's first sector (`partstart`,
/// else byte 65,536), the further partitions' boundary and the sectors of
/// each of `partitionbytes`, rounded up to whole sectors, and `rawend`, the
/// byte after the raw blob that ends last. False, after its line, for a
/// boundary inside a sector, and for partstart or a partition line beside
/// nopartition.
bool shapedisk(const BuildSettings& settings, const std::vector<uint64_t>& partitionbytes, uint64_t rawend,
               VolumeLayout& shape);

/// Places each further partition of the sized volume `layout` on the next
/// boundary after what comes before it, and lengthens the image over them,
/// over the raw blobs and over the table's `trailingsectors`. False, after
/// "image too large", for an image past 2^32 sectors.
bool placepartitions(VolumeLayout& layout, uint32_t trailingsectors);

/// Every stretch of the laid-out disk that holds something, in the order
/// they are checked: the table's own sectors (sector 0 over the MBR file's
/// whole length), the volume, each further partition, each raw blob that
/// holds a byte.
std::vector<DiskPlace> diskplaces(const BuildSettings& settings, const PartitionTable& table,
                                  const VolumeLayout& layout, const DiskParts& parts);

/// Refuses an MBR file longer than `table` leaves whole, then, with one
/// line naming both sides, any two of the disk's places that overlap, then
/// whatever `table` cannot describe. False after its line.
bool checkdiskplaces(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                     const DiskParts& parts);

/// The placement pass: measures the partition and raw lines' files and the
/// MBR file into `parts`, shapes the disk around the volume, makes the
/// partition table `table`, sizes the volume from the directories `dirs`,
/// places the further partitions and checks every place. False after the
/// line of the first failure.
bool layoutdisk(const BuildSettings& settings, const std::vector<DirList*>& dirs, DiskParts& parts,
                std::unique_ptr<PartitionTable>& table, VolumeLayout& layout);
