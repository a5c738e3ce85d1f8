// The block map (--bmap): the blocks of the image a copy needs, each run
// with its checksum, for bmaptool to flash the image with. It comes from
// the layout record, the cluster allocation in the FAT and the disk around
// the volume, once every byte of the image is written.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <string>
#include <vector>

struct BuildSettings;
struct DiskParts;
struct Fat;
struct VolumeLayout;
class PartitionTable;

/// The block size of the block map: bmaptool's own.
constexpr uint32_t bmapblockbytes = 4096;

/// A stretch [begin, end) of image bytes.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

/// The volume's bytes a copy of the image needs, in order: everything
/// before its data area (the gap before the volume, the reserved area, every
/// FAT whole, a fixed root), and every cluster the FAT does not call free.
/// Only the free clusters stay out.
std::vector<ByteRange> volumeranges(const Fat& fat, const VolumeLayout& layout);

/// Where the bytes of `ranges`, in any order, lie: sorted, each byte once,
/// ranges that meet or overlap joined.
std::vector<ByteRange> joinranges(std::vector<ByteRange> ranges);

/// The blocks of `bmapblockbytes` that hold a byte of `ranges` (sorted), as
/// runs [first, last] of block numbers, joined where they meet.
struct BlockRun {
    uint64_t first;
    uint64_t last;  // inclusive, as the block map writes it
};
std::vector<BlockRun> blockruns(const std::vector<ByteRange>& ranges);

/// The block map (format 2.0) of an image of `imagebytes` bytes whose
/// needed blocks are `runs`, each with the SHA-256 of its bytes in
/// `checksums`; its own checksum is set.
std::string makeblockmap(uint64_t imagebytes, const std::vector<BlockRun>& runs,
                         const std::vector<std::string>& checksums);

/// What the image around the volume is made of, for the block map: the
/// partition table `table` writes, the further partitions and the raw
/// blobs of `parts`.
struct ImageDisk {
    const PartitionTable& table;
    const DiskParts& parts;
};

/// Writes the block map into `bmapfile`, when it is open, for the image
/// just written into `image`: beside the volume's ranges (from `fat` and
/// `layout`), the table's sectors, each raw blob whole, and of each further
/// partition its first and last MiB and the ranges its copy left data in,
/// the source's data ranges (the rest of its holes, and of a partition of a
/// size alone, stay out). Runs once every
/// byte of the image is written; bytes past the file's end read as the
/// zeros it is extended with. Returns false after printing the line of a
/// read or write that failed.
bool writeblockmap(HostFile& bmapfile, const BuildSettings& settings, const VolumeLayout& layout, const Fat& fat,
                   const ImageDisk& disk, HostFile& image);
