// The image's map (--map): a JSON map of where everything landed, written
// beside the image while its files are copied. It comes from the layout
// record, the cluster allocation in the FAT and the partition table as
// written.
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
struct Fat;
struct VolumeLayout;

/// The version of the map's schema: raised when a field changes meaning or
/// goes, not when one is added.
constexpr int imagemapversion = 1;

/// A run of consecutive clusters.
struct ClusterExtent {
    uint32_t first;
    uint32_t count;
};

/// The runs of the chain that starts at `first` in `fat`, in chain order,
/// into `extents`; none for cluster 0, a file without data.
void chainextents(const Fat& fat, uint32_t first, std::vector<ClusterExtent>& extents);

/// A short name as readers show it: the base, a dot and the extension
/// when there is one, blanks dropped.
std::string shortnametext(const uint8_t (&name)[11]);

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
