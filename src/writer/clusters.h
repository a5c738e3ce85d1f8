// The data area and the FATs: every directory and file gets a run of
// consecutive clusters, handed out depth first from cluster 2.
#pragma once

#include "host/host.h"
#include "record/le.h"
#include "tree/tree.h"
#include "tree/geometry.h"
#include "writer/progress.h"

#include <boost/scoped_array.hpp>

#include <cstdint>

constexpr uint32_t fatendofchain = 0x0FFFFFF8;

/// The FAT in memory, one little-endian entry for every cluster number,
/// and the next cluster to hand out.
struct Fat {
    boost::scoped_array<le32> entries;
    uint32_t count = 0;  // 128 entries for every FAT sector
    uint32_t nextfree = 0;
};

/// Makes `fat` for the volume `layout` describes: all free, with the media
/// byte in entry 0 and entry 1 marking a clean volume; the first cluster
/// to hand out is the data area's first.
void makefat(Fat& fat, const VolumeLayout& layout);

/// Gives `root` and everything below it their clusters from `fat.nextfree`
/// on, depth first, each directory before its entries: chains them in
/// `fat` and sets every entry's first cluster. Nothing is written; the FAT
/// and the tree hold every place from here on.
void placeclusters(Fat& fat, DirList& root, const VolumeLayout& layout);

/// Copies each file's data and writes each directory's entries into
/// `image`, at the clusters `placeclusters` gave them and the positions of
/// `layout`. Reads neither the FAT nor an entry's place beyond that, so
/// that the map can be made from them while the copy goes on. Returns
/// false after printing the line of the first source that cannot be opened
/// or read, or of a failed write; the files before it are then in the
/// image. Each file copied is counted in `progress`, when there is one.
bool writedir(const Fat& fat, DirList& root, const VolumeLayout& layout, HostFile& image,
              Progress* progress = nullptr);

/// Writes every FAT copy. Only the part in use is written where the image
/// reads zero already, so that a large volume stays sparse.
bool writefats(const Fat& fat, const VolumeLayout& layout, HostFile& image);
