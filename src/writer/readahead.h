// Small sources read ahead of the cluster walk: threads open and read the
// files the walk reaches next, so that the host's work on one file overlaps
// that on the next ones. The walk still takes each file in its turn and
// reports what came of it there, so the image, every printed line and the
// first failure are those of one file at a time.
#pragma once

#include "host/ahead.h"
#include "host/host.h"
#include "tree/tree.h"
#include "writer/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class ReadAhead {
public:
    static constexpr size_t window = 1024;         // files in flight at most
    static constexpr size_t ringbytes = 4u << 20;  // and their bytes at most

    /// Reads ahead, for a walk of the tree under `root` in the cluster
    /// walk's order, every file of at most `largest` bytes.
    ReadAhead(DirList& root, uint32_t largest);

    /// True for a node this read-ahead takes care of.
    bool covers(const TreeNode& node) const {
        return !node.entry.isdir() && !node.entry.islabel() && node.entry.DIR_FileSize <= largest_;
    }

    /// What came of reading one source: as when the walk opens it itself,
    /// a path opened again must still name the file measured, at its size.
    /// `notahead` for a node that is not the one read next.
    enum class Outcome { ready, cannotopen, changed, readfailed, notahead };
    struct Source {
        Outcome outcome;
        const char* bytes;  // DIR_FileSize of them, valid until the next take
    };
    /// The next file the read-ahead covers, when it is `node`; waits for it.
    /// Its source, kept open or not, is closed by then. Any other node, in
    /// every build, is `notahead`, and so is every node after it: should the
    /// walk's order and the one kept here ever drift apart, the walk reads
    /// the files itself rather than take another file's bytes.
    Source take(TreeNode& node);

private:
    // One source read into the ring.
    struct Read {
        const TreeNode* node = nullptr;
        SourceMeasure measured{};
        std::unique_ptr<HostFile> kept;  // the source, open since its size query
        char* bytes = nullptr;  // in the ring
        uint64_t span = 0;      // of the ring it holds, with any gap before it
        Outcome outcome = Outcome::ready;
        void run();
    };

    TreeNode* nextcovered();
    void fill();

    const uint32_t largest_;
    // the walk's own order, taken ahead of it
    std::vector<std::pair<DirList*, DirList::iterator>> cursor_;
    TreeNode* peeked_ = nullptr;  // next to queue, waiting for room
    std::unique_ptr<char[]> ring_;  // not zeroed: a page counts once a file reaches it
    // counted through the ring: past the bytes of the last file queued, and
    // how many before that are still held
    uint64_t ringend_ = 0, ringheld_ = 0;
    bool outstanding_ = false;  // the oldest read is handed out
    bool drifted_ = false;      // a node out of this order was asked for: no more reads
    AheadQueue<Read> reads_;
};
