// A FAT for the map tests, its chains set entry by entry.
#pragma once

#include "tree/geometry.h"
#include "writer/clusters.h"

#include <cstdint>
#include <utility>
#include <vector>

inline void setfat(Fat& fat, const VolumeLayout& layout, const std::vector<std::pair<uint32_t, uint32_t>>& links) {
    makefat(fat, layout);
    for (const auto& [cluster, next] : links)
        fat.entries[cluster] = next;
}
