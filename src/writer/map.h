// The image's maps, written beside it once it is complete: a JSON map of
// where everything landed (--map), and a block map that bmaptool flashes
// the image with (--bmap). Both come from the layout record, the cluster
// allocation in the FAT and the partition table as written.
#pragma once

#include "host/host.h"
#include "tree/tree.h"

#include <cstdint>
#include <string>
#include <vector>

struct BuildSettings;
struct Fat;
struct VolumeLayout;

/// The version of the map's schema: raised when a field changes meaning or
/// goes, not when one is added.
constexpr int imagemapversion = 1;
/// The block size of the block map: bmaptool's own.
constexpr uint32_t bmapblockbytes = 4096;

/// A stretch [begin, end) of image bytes.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

/// A run of consecutive clusters.
struct ClusterExtent {
    uint32_t first;
    uint32_t count;
};

/// The runs of the chain that starts at `first` in `fat`, in chain order;
/// none for cluster 0, a file without data.
std::vector<ClusterExtent> chainextents(const Fat& fat, uint32_t first);

/// The image bytes a copy of the image needs, in order: everything before
/// the data area (the partition table, the reserved area, every FAT whole),
/// every cluster the FAT does not call free, and what the partition table
/// keeps after the volume. Only the free clusters stay out.
std::vector<ByteRange> neededranges(const Fat& fat, const VolumeLayout& layout);

/// The blocks of `bmapblockbytes` that hold a byte of `ranges`, as runs
/// [first, last] of block numbers, joined where they meet.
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

/// A short name as readers show it: the base, a dot and the extension
/// when there is one, blanks dropped.
std::string shortnametext(const uint8_t (&name)[11]);

/// Writes the map into `mapfile` and the block map into `bmapfile`, each
/// when it is open, for the image just written into `image`: the tree
/// `root` with its clusters set, the FAT `fat`, the volume `layout`
/// describes. Runs once every byte of the image is written; bytes past the
/// file's end read as the zeros it is extended with. Returns false after
/// printing the line of a read or write that failed.
bool writeimagemaps(HostFile& mapfile, HostFile& bmapfile, const BuildSettings& settings, const DirList& root,
                    const VolumeLayout& layout, const Fat& fat, HostFile& image);
