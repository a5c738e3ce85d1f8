// The disk around the volume: the further partitions and the raw blobs.
// Their sources are measured before the output is touched (the placement
// pass checks their places) and their bytes copied by data ranges, so
// that a source's holes stay holes.
#pragma once

#include "host/host.h"
#include "writer/source.h"

#include <cstdint>
#include <vector>

struct BuildSettings;
struct VolumeLayout;
class PartitionTable;
class Progress;

/// A further partition's or a raw blob's source as measured: the file, or
/// nothing for a partition of a size alone (`measured.path` null).
struct DiskSource {
    SourceMeasure measured{};
    uint64_t bytes = 0;      // the partition's bytes (its line's size, its file's at least) or the blob's
    uint64_t databytes = 0;  // of them, the bytes in the source's data ranges: what its copy moves
};

/// The MBR file, open from its measure until it is copied whole: the
/// length its place was checked at is the length copied.
struct MbrSource {
    HostFile file;  // closed without an mbr line, or where it cannot be opened
    uint64_t bytes = 0;
    bool measured = false;
};

/// The sources of the partition and raw lines, in their order, and the
/// MBR file.
struct DiskParts {
    std::vector<DiskSource> partitions;
    std::vector<DiskSource> raws;
    MbrSource mbr;

    /// Each partition's bytes, in order.
    std::vector<uint64_t> partitionbytes() const;
    /// The byte after the raw blob that ends last; 0 without one.
    uint64_t rawend(const BuildSettings& settings) const;
    /// The bytes the copies move, and the files they copy.
    uint64_t databytes() const;
    uint64_t files() const;
};

/// Opens and measures every partition and raw line's file, noting it as an
/// input, and the MBR file. False, after its line, for one that cannot be
/// opened ("could not open"), an empty partition file, a partition's size
/// smaller than its file, or the output itself ("outfile is an input").
bool measurediskparts(const BuildSettings& settings, DiskParts& parts);

/// Copies every partition's and blob's source into `image` at its place,
/// by its data ranges: where the source has a hole the image gets zeros
/// only where it holds data, so that a new image keeps the hole. The rest
/// of a partition reads as zero, an empty partition all of it. Each source
/// is held against its measure ("could not read"); the bytes moved count
/// on `progress`.
bool writediskparts(const BuildSettings& settings, const VolumeLayout& layout, const DiskParts& parts,
                    HostFile& image, Progress* progress);
