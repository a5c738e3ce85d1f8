#include "writer/clusters.h"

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
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Chains k consecutive clusters from entptr and advances it; returns the
// first of them.
uint32_t allocate(Fat& fat, uint32_t& entptr, uint32_t k) {
    const uint32_t first = entptr;
    if (k == 0)
        return first;
    assert(static_cast<uint64_t>(first) + k <= fat.count);
    for (uint32_t c = first; c < first + k - 1; ++c)
        fat.entries[c] = c + 1;
    fat.entries[first + k - 1] = fatendofchain;
    entptr += k;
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

// Clusters the walk hands out under `root`: every directory's and every
// file's, which follow one another from cluster 2 with no gap.
uint64_t usedclusters(const DirList& root) {
    uint64_t total = 0;
    std::vector<std::pair<const DirList*, bool>> lists{{&root, true}};
    while (!lists.empty()) {
        const auto [entries, isroot] = lists.back();
        lists.pop_back();
        total += dirclusters(dirrecords(*entries), isroot);
        for (const DirEntWrap& node : *entries) {
            if (node.entry.isdir())
                lists.emplace_back(node.children.get(), false);
            else if (!node.entry.islabel())
                total += clustersfor(node.entry.DIR_FileSize);
        }
    }
    return total;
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

    explicit ClusterRun(HostFile& of) : of_(of) {}

    /// Where the image reads zero from on.
    void setzerofrom(uint64_t pos) { zerofrom_ = pos; }

    bool takes(uint64_t pos, uint32_t size) const { return size <= largestfile && pos >= zerofrom_; }

    /// Room in the run for a file of `clusters` clusters at image byte
    /// `pos`, zeros to its end; null when writing the run so far failed,
    /// with its line printed.
    char* place(uint64_t pos, uint32_t clusters) {
        const size_t length = static_cast<size_t>(clusters) * clusterbytes;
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
    void unplace(uint32_t clusters) { bytes_.resize(bytes_.size() - static_cast<size_t>(clusters) * clusterbytes); }

    /// Writes the run; a failure prints its line unless `report` is false.
    bool flush(bool report = true) {
        if (bytes_.empty())
            return true;
        const bool written = report ? imagewrite(of_, start_, bytes_.data(), bytes_.size())
                                    : of_.writeat(start_, bytes_.data(), bytes_.size());
        bytes_.clear();
        return written;
    }

private:
    HostFile& of_;
    uint64_t zerofrom_ = UINT64_MAX;
    uint64_t start_ = 0;
    std::vector<char> bytes_;
};

class ClusterWalk {
public:
    ClusterWalk(Fat& fat, uint32_t& entptr, const Bpb& bootsect, uint32_t FirstDataSector, HostFile& of,
                Progress* progress)
        : fat_(fat), entptr_(entptr), bootsect_(bootsect), firstdatasector_(FirstDataSector), of_(of), run_(of),
          progress_(progress) {}

    // An explicit stack instead of a call per level, so that a tree of any
    // depth is walked in the same pre-order.
    bool run(DirList& dirent) {
        uint64_t imageend = 0;
        if (!of_.length(imageend)) {
            fail("could not write", of_.path().c_str());
            return false;
        }
        run_.setzerofrom(imageend);
        // a new image gets the blocks of its data area's used part at once
        of_.reserve(clusterpos(entptr_), usedclusters(dirent) * clusterbytes);
        // without threads or the memory for them, one file at a time
        try {
            if (!hostfaultset())
                readahead_ = std::make_unique<ReadAhead>(dirent, ClusterRun::largestfile);
        } catch (const std::bad_alloc&) {
        }
        if (readahead_ && !readahead_->threaded())
            readahead_.reset();
        // where a file fails, the files before it are in the image, as when
        // each goes out alone; its line is the only one printed
        try {
            if (!walk(dirent)) {
                run_.flush(false);
                return false;
            }
        } catch (const std::runtime_error&) {
            run_.flush(false);
            throw;
        }
        return run_.flush();
    }

private:
    bool walk(DirList& dirent) {
        opendir(dirent, nullptr, 0, true);
        while (!stack_.empty()) {
            PendingDir& dir = stack_.back();
            if (dir.next == dir.entries->end()) {
                // last of all, since its records carry the clusters set below it
                if (!writerecords(dir))
                    return false;
                stack_.pop_back();
                continue;
            }
            DirEntWrap& node = *dir.next++;
            if (node.entry.isdir()) {
                const uint32_t parent = dir.isroot ? 0 : dir.firstcluster;
                node.entry.setcluster(entptr_);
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

    uint64_t clusterpos(uint32_t cluster) const {
        return static_cast<uint64_t>(bootsect_.BPB_BytsPerSec) *
               (firstdatasector_ + static_cast<uint64_t>(cluster - 2) * bootsect_.BPB_SecPerClus);
    }

    void opendir(DirList& entries, const DirEnt* self, uint32_t parentcluster, bool isroot) {
        const uint32_t first = allocate(fat_, entptr_, dirclusters(dirrecords(entries), isroot));
        stack_.push_back(PendingDir{&entries, self, entries.begin(), first, parentcluster, isroot});
    }

    bool writefile(DirEntWrap& node) {
        const uint32_t size = node.entry.DIR_FileSize;
        streamed_ = 0;
        const uint32_t k = clustersfor(size);
        const uint32_t first = allocate(fat_, entptr_, k);
        if (k > 0)
            node.entry.setcluster(first);
        if (readahead_ && readahead_->covers(node))
            return writeahead(node, first, k);
        const SourceMeasure measured = measureof(node);
        HostFile source;
        switch (opensource(measured, node.sourcefile, source)) {
        case SourceStatus::cannotopen:
            fail("could not open", node.source);
            throw std::runtime_error("file not found");
        case SourceStatus::changed:
            fail("could not read", node.source);
            return false;
        case SourceStatus::ok:
            break;
        }
        if (k == 0)
            return true;
        const uint64_t pos = clusterpos(first);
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
        switch (copyrange(source, of_, pos, size, progress_ ? &progress_->bytescopied() : nullptr)) {
        case CopyStatus::readfailed:
            fail("could not read", node.source);
            return false;
        case CopyStatus::writefailed:
            fail("could not write", of_.path().c_str());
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
    bool writeahead(DirEntWrap& node, uint32_t first, uint32_t k) {
        const uint32_t size = node.entry.DIR_FileSize;
        const ReadAhead::Source source = readahead_->take(node);
        switch (source.outcome) {
        case ReadAhead::Outcome::cannotopen:
            fail("could not open", node.source);
            throw std::runtime_error("file not found");
        case ReadAhead::Outcome::changed:
        case ReadAhead::Outcome::readfailed:
            fail("could not read", node.source);
            return false;
        case ReadAhead::Outcome::ready:
            break;
        }
        if (k == 0)
            return true;
        const uint64_t pos = clusterpos(first);
        if (!run_.takes(pos, size))
            return imagewrite(of_, pos, source.bytes, size);
        char* room = run_.place(pos, k);
        if (!room)
            return false;
        std::memcpy(room, source.bytes, size);
        return true;
    }

    // The directory's records, then zeros to the end of its last cluster, so
    // that no old bytes of the image read as further entries.
    bool writerecords(const PendingDir& dir) {
        const size_t clusters = dirclusters(dirrecords(*dir.entries), dir.isroot);
        std::vector<DirEnt> records(clusters * clusterbytes / sizeof(DirEnt), DirEnt{});
        size_t i = 0;
        if (!dir.isroot) {
            records[i++] = dotentry(".", dir.firstcluster, *dir.self);
            records[i++] = dotentry("..", dir.parentcluster, *dir.self);
        }
        for (const DirEntWrap& node : *dir.entries) {
            if (!node.longname().empty()) {
                // the long name's records go right before its alias's entry
                const std::u16string_view name = node.longname();
                static_assert(sizeof(LdirEnt) == sizeof(DirEnt));
                makelongentries(name, shortchecksum(node.entry.DIR_Name), reinterpret_cast<LdirEnt*>(&records[i]));
                i += longentrycount(name);
            }
            records[i++] = node.entry;
        }
        return imagewrite(of_, clusterpos(dir.firstcluster), records.data(), records.size() * sizeof(DirEnt));
    }

    Fat& fat_;
    uint32_t& entptr_;
    const Bpb& bootsect_;
    const uint32_t firstdatasector_;
    HostFile& of_;
    ClusterRun run_;
    // none under a test fault, whose count needs one host call at a time,
    // and none without threads
    std::unique_ptr<ReadAhead> readahead_;
    std::vector<PendingDir> stack_;
    // A failure's line, on a row of its own where standard output and the
    // progress line share a terminal: the progress line goes first.
    void fail(const char* what, const char* path) {
        if (progress_)
            progress_->finish();
        std::printf("%s %s\n", what, path);
    }

    Progress* progress_;  // none where no one watches
    uint32_t streamed_ = 0;  // of the file just written, the bytes progress_ saw as they were copied
};

}  // namespace

void makefat(Fat& fat, const Bpb& bootsect) {
    fat.count = bootsect.BPB_BytsPerSec / 4 * static_cast<uint32_t>(bootsect.BPB_FATSz32);
    fat.entries.reset(new le32[fat.count]());
    fat.entries[0] = 0x0FFFFF00 | bootsect.BPB_Media;
    fat.entries[1] = 0x0FFFFFFF;  // clean shut-down, no disk errors
}

bool writedir(Fat& fat, uint32_t& entptr, DirList& dirent, const Bpb& bootsect, uint32_t FirstDataSector,
              HostFile& of, Progress* progress) {
    return ClusterWalk(fat, entptr, bootsect, FirstDataSector, of, progress).run(dirent);
}

bool writefats(const Fat& fat, uint32_t entptr, const Bpb& bootsect, HostFile& of) {
    const uint64_t sector = bootsect.BPB_BytsPerSec;
    const uint64_t fatbytes = sector * bootsect.BPB_FATSz32;
    // entries 0 to entptr - 1 are the only ones that are not zero
    const uint64_t usedbytes = std::min(fatbytes, static_cast<uint64_t>(entptr) * 4);
    const auto* bytes = reinterpret_cast<const char*>(fat.entries.get());
    for (uint32_t i = 0; i < bootsect.BPB_NumFATs; ++i) {
        const uint64_t pos = sector * (bootsect.BPB_RsvdSecCnt + bootsect.BPB_HiddSec +
                                       static_cast<uint64_t>(i) * bootsect.BPB_FATSz32);
        const uint64_t end = pos + fatbytes;
        of.reserve(pos, usedbytes);
        if (!imagewrite(of, pos, bytes, usedbytes))
            return false;
        // The free entries need writing only where the image may hold other
        // bytes; holes already read as zero, and stay holes.
        uint64_t begin = 0, dataend = 0;
        for (uint64_t at = pos + usedbytes; at < end && of.nextdata(at, begin, dataend); at = dataend) {
            if (begin >= end)
                break;
            const uint64_t from = std::max(begin, at), to = std::min(dataend, end);
            if (!imagewrite(of, from, bytes + (from - pos), to - from))
                return false;
        }
    }
    return true;
}
