// The image's maps, written beside it once it is complete: a JSON map of
// where everything landed (--map), and a block map that bmaptool flashes
// the image with (--bmap). Both come from the layout record, the cluster
// allocation in the FAT and the partition table as written.
#pragma once

#include "host/host.h"
#include "tree/tree.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct BuildSettings;
struct DiskParts;
struct Fat;
struct VolumeLayout;
class PartitionTable;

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

/// The runs of the chain that starts at `first` in `fat`, in chain order,
/// into `extents`; none for cluster 0, a file without data.
void chainextents(const Fat& fat, uint32_t first, std::vector<ClusterExtent>& extents);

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

/// A short name as readers show it: the base, a dot and the extension
/// when there is one, blanks dropped.
std::string shortnametext(const uint8_t (&name)[11]);

/// What the image around the volume is made of, for the block map: the
/// partition table `table` writes, the further partitions and the raw
/// blobs of `parts`.
struct ImageDisk {
    const PartitionTable& table;
    const DiskParts& parts;
};

/// What the map is made from: the tree `root` with its clusters placed,
/// the FAT `fat` that chains them, the volume `layout` describes, and the
/// partition table in `image`, written there when the image was opened.
struct MapSources {
    const BuildSettings& settings;
    const DirList& root;
    const VolumeLayout& layout;
    const Fat& fat;
    HostFile& image;
};

/// The map (--map). It needs only the places, not the bytes the copy
/// writes, so it goes out on a thread of its own while the copy goes on;
/// under the test seam, whose faults count the host's calls in order, and
/// where no thread starts, `finish` writes it in the run's own turn. The
/// same text either way, and the same line for a failure, which `finish`
/// prints: a run that fails before then prints none of it.
class ImageMap {
public:
    ImageMap() = default;
    ImageMap(const ImageMap&) = delete;
    ImageMap& operator=(const ImageMap&) = delete;
    /// Stops a map still being written; its file is then left uncommitted.
    ~ImageMap();

    /// Starts the map into `file`, when it is open, from `from`, which
    /// must hold still until `finish`: nothing may change the FAT or the
    /// tree's entries from here on.
    void start(HostFile& file, const MapSources& from);
    /// Waits for the map, or writes it now. Returns false after printing
    /// the line of a read or write that failed.
    bool finish();

private:
    void make();

    HostFile* file_ = nullptr;
    std::optional<MapSources> from_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::string failure_;  // the line a failure prints
    std::exception_ptr thrown_;
};

/// Writes the block map into `bmapfile`, when it is open, for the image
/// just written into `image`: beside the volume's ranges (from `fat` and
/// `layout`), the table's sectors, each raw blob whole, and of each further
/// partition the ranges its copy left data in, the source's data ranges
/// (its holes, and a partition of a size alone, stay out). Runs once every
/// byte of the image is written; bytes past the file's end read as the
/// zeros it is extended with. Returns false after printing the line of a
/// read or write that failed.
bool writeblockmap(HostFile& bmapfile, const BuildSettings& settings, const VolumeLayout& layout, const Fat& fat,
                   const ImageDisk& disk, HostFile& image);
