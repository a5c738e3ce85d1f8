#include "writer/clusters.h"

#include "report/report.h"
#include "tree/geometry.h"
#include "tree/longname.h"
#include "writer/container.h"
#include "writer/readahead.h"
#include "writer/source.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Chains k consecutive clusters from the next free one and moves past them;
// returns the first of them.
uint32_t allocate(Fat& fat, uint32_t k) {
    const uint32_t first = fat.nextfree;
    if (k == 0)
        return first;
    assert(static_cast<uint64_t>(first) + k <= fat.count);
    for (uint32_t c = first; c < first + k - 1; ++c)
        fat.entries[c] = c + 1;
    fat.entries[first + k - 1] = fatendofchain;
    fat.nextfree += k;
    return first;
}

DirEnt dotentry(const char* name, uint32_t cluster, const DirEnt& self) {
    DirEnt dot{};
    dot.setstamp(self.DIR_WrtDate, self.DIR_WrtTime);  // every entry carries the one stamp
    std::memset(dot.DIR_Name, ' ', sizeof dot.DIR_Name);
    std::memcpy(dot.DIR_Name, name, std::strlen(name));
    dot.DIR_Attr = ATTR_DIRECTORY;
    dot.setcluster(cluster);
    return dot;
}

// One directory on the walk: its list, the next entry to look at, and
// what its records need once everything below it has its clusters.
struct PendingDir {
    DirList* entries;
    const DirEnt* self;  // the directory's own entry; none for the root
    DirList::iterator next;
    uint32_t firstcluster;
    uint32_t parentcluster;  // for "..": 0 stands for the root
    bool isroot;
};

// Small files that follow one another in the image go out together: their
// bytes, each padded with zeros to the end of its last cluster, gather in
// one buffer that is written in one call. Only where the image reads zero
// already, past its end when the walk starts, so that the padding changes
// no byte; elsewhere each file is written alone and its slack keeps what
// the image held.
class ClusterRun {
public:
    static constexpr uint32_t largestfile = 16 * 1024;  // larger ones are copied alone
    static constexpr size_t capacity = 1u << 20;

    ClusterRun(HostFile& image, uint32_t clusterbytes) : image_(image), clusterbytes_(clusterbytes) {}

    /// Where the image reads zero from on.
    void setzerofrom(uint64_t pos) { zerofrom_ = pos; }

    bool takes(uint64_t pos, uint32_t size) const { return size <= largestfile && pos >= zerofrom_; }

    /// Room in the run for a file of `clusters` clusters at image byte
    /// `pos`, zeros to its end; null when writing the run so far failed,
    /// with its line printed.
    char* place(uint64_t pos, uint32_t clusters) {
        const size_t length = static_cast<size_t>(clusters) * clusterbytes_;
        if (!bytes_.empty() && (pos != start_ + bytes_.size() || bytes_.size() + length > capacity)) {
            if (!flush())
                return nullptr;
        }
        if (bytes_.empty()) {
            bytes_.reserve(capacity);
            start_ = pos;
        }
        const size_t at = bytes_.size();
        bytes_.resize(at + length);  // zeros
        return bytes_.data() + at;
    }

    /// Takes back the room of the last `place`, for a file that failed.
    void unplace(uint32_t clusters) { bytes_.resize(bytes_.size() - static_cast<size_t>(clusters) * clusterbytes_); }

    /// Writes the run; a failure prints its line unless `report` is false.
    bool flush(bool report = true) {
        if (bytes_.empty())
            return true;
        const bool written = report ? imagewrite(image_, start_, bytes_.data(), bytes_.size())
                                    : image_.writeat(start_, bytes_.data(), bytes_.size());
        bytes_.clear();
        return written;
    }

private:
    HostFile& image_;
    const uint32_t clusterbytes_;
    uint64_t zerofrom_ = UINT64_MAX;
    uint64_t start_ = 0;
    std::vector<char> bytes_;
};

class ClusterWalk {
public:
    ClusterWalk(const Fat& fat, DirList& root, const VolumeLayout& layout, HostFile& image, Progress* progress)
        : fat_(fat), root_(root), layout_(layout), image_(image), run_(image, layout.clusterbytes),
          readahead_(root, ClusterRun::largestfile), progress_(progress) {}

    // An explicit stack instead of a call per level, so that a tree of any
    // depth is walked in the same pre-order.
    bool run() {
        uint64_t imageend = 0;
        if (!image_.length(imageend)) {
            fail("could not write", image_.path().c_str());
            return false;
        }
        run_.setzerofrom(imageend);
        // a new image gets the blocks of its data area's used part at once
        const uint64_t usedclusters = fat_.nextfree - layout_.firstdatacluster;
        image_.reserve(layout_.clusterpos(layout_.firstdatacluster), usedclusters * layout_.clusterbytes);
        // where a file fails, the files before it are in the image, as when
        // each goes out alone; its line is the only one printed
        if (!walk()) {
            run_.flush(false);
            return false;
        }
        return run_.flush();
    }

private:
    bool walk() {
        opendir(root_, nullptr, 0, true);
        while (!stack_.empty()) {
            PendingDir& dir = stack_.back();
            if (dir.next == dir.entries->end()) {
                // last of all, since its records carry the clusters set below it
                if (!writerecords(dir))
                    return false;
                stack_.pop_back();
                continue;
            }
            TreeNode& node = *dir.next++;
            if (node.entry.isdir()) {
                const uint32_t parent = dir.isroot ? 0 : dir.firstcluster;
                opendir(*node.children, &node.entry, parent, false);  // may move `dir`
            } else if (node.entry.islabel()) {
                continue;  // a record without data
            } else if (!writefile(node)) {
                return false;
            } else if (progress_) {
                progress_->filedone(node.entry.DIR_FileSize - streamed_);
            }
        }
        return true;
    }

    void opendir(DirList& entries, const DirEnt* self, uint32_t parentcluster, bool isroot) {
        // the root's clusters are the data area's first (none for a fixed root)
        const uint32_t first = self ? self->cluster() : layout_.firstdatacluster;
        stack_.push_back(PendingDir{&entries, self, entries.begin(), first, parentcluster, isroot});
    }

    bool writefile(TreeNode& node) {
        const uint32_t size = node.entry.DIR_FileSize;
        streamed_ = 0;
        const uint32_t k = layout_.clustersfor(size);
        const uint32_t first = node.entry.cluster();
        if (readahead_.covers(node)) {
            const ReadAhead::Source source = readahead_.take(node);
            if (source.outcome != ReadAhead::Outcome::notahead)
                return writeahead(node, source, first, k);
            // not the file the read-ahead holds next: read here and now
        }
        const SourceMeasure measured = measureof(node);
        HostFile source;
        switch (opensource(measured, node.sourcefile, source)) {
        case SourceStatus::cannotopen:
            fail("could not open", node.source);
            return false;
        case SourceStatus::changed:
            fail("could not read", node.source);
            return false;
        case SourceStatus::ok:
            break;
        }
        if (k == 0)
            return true;
        const uint64_t pos = layout_.clusterpos(first);
        if (run_.takes(pos, size)) {
            char* room = run_.place(pos, k);
            if (!room)
                return false;
            if (source.readat(0, room, size) && readunchanged(measured, source))
                return true;
            run_.unplace(k);
            fail("could not read", node.source);
            return false;
        }
        switch (copyrange(source, image_, pos, size, progress_ ? &progress_->bytescopied() : nullptr)) {
        case CopyStatus::readfailed:
            fail("could not read", node.source);
            return false;
        case CopyStatus::writefailed:
            fail("could not write", image_.path().c_str());
            return false;
        case CopyStatus::ok:
            break;
        }
        // bytes of two versions of the file would be in the image
        if (!readunchanged(measured, source)) {
            fail("could not read", node.source);
            return false;
        }
        streamed_ = size;
        return true;
    }

    // A small file whose bytes the read-ahead fetched: what it found is
    // reported here, in the file's turn, as if the walk had read it now.
    bool writeahead(const TreeNode& node, const ReadAhead::Source& source, uint32_t first, uint32_t k) {
        const uint32_t size = node.entry.DIR_FileSize;
        switch (source.outcome) {
        case ReadAhead::Outcome::cannotopen:
            fail("could not open", node.source);
            return false;
        case ReadAhead::Outcome::changed:
        case ReadAhead::Outcome::readfailed:
            fail("could not read", node.source);
            return false;
        case ReadAhead::Outcome::ready:
            break;
        case ReadAhead::Outcome::notahead:
            return false;  // the caller reads such a file itself
        }
        if (k == 0)
            return true;
        const uint64_t pos = layout_.clusterpos(first);
        if (!run_.takes(pos, size))
            return imagewrite(image_, pos, source.bytes, size);
        char* room = run_.place(pos, k);
        if (!room)
            return false;
        std::memcpy(room, source.bytes, size);
        return true;
    }

    // The directory's records, then zeros to the end of its last cluster, so
    // that no old bytes of the image read as further entries.
    bool writerecords(const PendingDir& dir) {
        // FAT12's and FAT16's root has its own region, of a fixed size
        const bool fixedroot = dir.isroot && layout_.rootentries != 0;
        const uint64_t bytes = fixedroot ? layout_.rootdirbytes()
                                         : static_cast<uint64_t>(layout_.dirclusters(dirrecords(*dir.entries), dir.isroot)) *
                                               layout_.clusterbytes;
        std::vector<DirEnt> records(static_cast<size_t>(bytes / sizeof(DirEnt)), DirEnt{});
        size_t i = 0;
        if (!dir.isroot) {
            records[i++] = dotentry(".", dir.firstcluster, *dir.self);
            records[i++] = dotentry("..", dir.parentcluster, *dir.self);
        }
        for (const TreeNode& node : *dir.entries) {
            if (!node.longname().empty()) {
                // the long name's records go right before its alias's entry
                const std::u16string_view name = node.longname();
                static_assert(sizeof(LdirEnt) == sizeof(DirEnt));
                makelongentries(name, shortchecksum(node.entry.DIR_Name), reinterpret_cast<LdirEnt*>(&records[i]));
                i += longentrycount(name);
            }
            records[i++] = node.entry;
        }
        const uint64_t pos = fixedroot ? layout_.rootdirpos() : layout_.clusterpos(dir.firstcluster);
        return imagewrite(image_, pos, records.data(), records.size() * sizeof(DirEnt));
    }

    const Fat& fat_;
    DirList& root_;
    const VolumeLayout& layout_;
    HostFile& image_;
    ClusterRun run_;
    // small files read ahead of the walk, by threads where the host has
    // them for it; else each in its turn, when the walk takes it
    ReadAhead readahead_;
    std::vector<PendingDir> stack_;
    void fail(const char* what, const char* path) { reportline("%s %s\n", what, path); }

    Progress* progress_;  // none where no one watches
    uint32_t streamed_ = 0;  // of the file just written, the bytes progress_ saw as they were copied
};

}  // namespace

void makefat(Fat& fat, const VolumeLayout& layout) {
    // FAT32's entries are written as they stand in memory; FAT12's and
    // FAT16's are packed when written, one for each cluster number
    fat.count = layout.fattype == FatType::fat32 ? static_cast<uint32_t>(layout.fatbytes() / sizeof(le32))
                                                 : layout.dataclus + layout.firstdatacluster;
    fat.entries.reset(new le32[fat.count]());
    fat.entries[0] = 0x0FFFFF00 | layout.media;
    fat.entries[1] = 0x0FFFFFFF;  // clean shut-down, no disk errors
    fat.nextfree = layout.firstdatacluster;
}

void placeclusters(Fat& fat, DirList& root, const VolumeLayout& layout) {
    // the walk's own order: a directory's clusters when it is reached, then
    // its entries' before its next sibling's
    allocate(fat, layout.dirclusters(dirrecords(root), true));
    std::vector<std::pair<DirList*, DirList::iterator>> stack{{&root, root.begin()}};
    while (!stack.empty()) {
        auto& [entries, next] = stack.back();
        if (next == entries->end()) {
            stack.pop_back();
            continue;
        }
        TreeNode& node = *next++;
        if (node.entry.isdir()) {
            node.entry.setcluster(allocate(fat, layout.dirclusters(dirrecords(*node.children), false)));
            stack.emplace_back(node.children.get(), node.children->begin());  // may move `entries`
        } else if (!node.entry.islabel()) {
            const uint32_t k = layout.clustersfor(node.entry.DIR_FileSize);
            const uint32_t first = allocate(fat, k);
            if (k > 0)
                node.entry.setcluster(first);
        }
    }
}

bool writedir(const Fat& fat, DirList& root, const VolumeLayout& layout, HostFile& image, Progress* progress) {
    return ClusterWalk(fat, root, layout, image, progress).run();
}

namespace {

// FAT12's or FAT16's FAT as it goes into the image: each entry cut to its
// 12 or 16 bits (an end of chain stays one, 0xFF8 or 0xFFF8), FAT12's
// packed two in three bytes, so that an entry may straddle two sectors.
std::vector<uint8_t> packfat(const Fat& fat, const VolumeLayout& layout) {
    std::vector<uint8_t> bytes(static_cast<size_t>(layout.fatbytes()));
    for (uint32_t c = 0; c < fat.count; ++c) {
        const uint32_t entry = fat.entries[c];
        if (layout.fattype == FatType::fat16) {
            bytes[2 * c] = static_cast<uint8_t>(entry);
            bytes[2 * c + 1] = static_cast<uint8_t>(entry >> 8);
            continue;
        }
        // an even entry takes a byte and the low half of the next, an odd
        // one the high half of that byte and the byte after it
        const size_t at = c + c / 2;
        const uint32_t value = entry & 0xFFF;
        if (c % 2 == 0) {
            bytes[at] = static_cast<uint8_t>(value);
            bytes[at + 1] = static_cast<uint8_t>((bytes[at + 1] & 0xF0) | (value >> 8));
        } else {
            bytes[at] = static_cast<uint8_t>((bytes[at] & 0x0F) | ((value & 0x0F) << 4));
            bytes[at + 1] = static_cast<uint8_t>(value >> 4);
        }
    }
    return bytes;
}

}  // namespace

bool writefats(const Fat& fat, const VolumeLayout& layout, HostFile& image) {
    const uint64_t fatbytes = layout.fatbytes();
    if (layout.fattype != FatType::fat32) {
        // small enough to go out whole: 128 KiB at most
        const std::vector<uint8_t> packed = packfat(fat, layout);
        for (uint32_t i = 0; i < layout.numfats; ++i)
            if (!imagewrite(image, layout.fatpos(i), packed.data(), packed.size()))
                return false;
        return true;
    }
    // the entries below the next free cluster are the only ones that are not zero
    const uint64_t usedbytes = std::min(fatbytes, static_cast<uint64_t>(fat.nextfree) * sizeof(le32));
    const auto* bytes = reinterpret_cast<const char*>(fat.entries.get());
    for (uint32_t i = 0; i < layout.numfats; ++i) {
        const uint64_t pos = layout.fatpos(i);
        const uint64_t end = pos + fatbytes;
        image.reserve(pos, usedbytes);
        if (!imagewrite(image, pos, bytes, usedbytes))
            return false;
        // The free entries need writing only where the image may hold other
        // bytes; holes already read as zero, and stay holes.
        uint64_t begin = 0, dataend = 0;
        for (uint64_t at = pos + usedbytes; at < end && image.nextdata(at, begin, dataend); at = dataend) {
            if (begin >= end)
                break;
            const uint64_t from = std::max(begin, at), to = std::min(dataend, end);
            if (!imagewrite(image, from, bytes + (from - pos), to - from))
                return false;
        }
    }
    return true;
}
