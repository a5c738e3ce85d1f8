#include "writer/readahead.h"

#include <string>

ReadAhead::ReadAhead(DirList& root, uint32_t largest)
    : largest_(largest), ring_(new char[ringbytes]), reads_(window) {
    cursor_.emplace_back(&root, root.begin());
}

// The files of the tree in the cluster walk's pre-order: a directory's
// entries in list order, each directory's contents where its entry stands.
TreeNode* ReadAhead::nextcovered() {
    while (!cursor_.empty()) {
        auto& [dir, next] = cursor_.back();
        if (next == dir->end()) {
            cursor_.pop_back();
            continue;
        }
        TreeNode& node = *next++;
        if (node.entry.isdir())
            cursor_.emplace_back(node.children.get(), node.children->begin());
        else if (covers(node))
            return &node;
    }
    return nullptr;
}

// Queues the files ahead of the walk while the window and the ring have room.
void ReadAhead::fill() {
    while (!reads_.full()) {
        TreeNode* node = peeked_ ? peeked_ : nextcovered();
        if (!node)
            break;
        const uint32_t size = node->entry.DIR_FileSize;
        uint64_t start = ringend_;
        if (start % ringbytes + size > ringbytes)
            start += ringbytes - start % ringbytes;  // a file's bytes never wrap round
        if (ringheld_ + (start + size - ringend_) > ringbytes) {
            peeked_ = node;
            break;
        }
        peeked_ = nullptr;
        Read& read = reads_.add();
        read.node = node;
        read.measured = measureof(*node);  // here, not on the thread, which leaves the node alone
        read.kept = std::move(node->sourcefile);
        read.bytes = ring_.get() + start % ringbytes;
        read.span = start + size - ringend_;
        ringheld_ += read.span;
        ringend_ = start + size;
    }
    reads_.submit();
}

ReadAhead::Source ReadAhead::take(TreeNode& node) {
    if (outstanding_) {
        // the caller is done with the file handed out before
        ringheld_ -= reads_.front().span;
        reads_.pop();
        outstanding_ = false;
    }
    // queued in batches, so that the threads are not woken for every file
    if (!drifted_ && reads_.pending() <= window / 2)
        fill();
    if (drifted_ || reads_.pending() == 0 || reads_.oldest().node != &node) {
        // The walk's order and this one drifted apart: the walk reads this
        // file and all that follow itself, and what was queued goes unused.
        drifted_ = true;
        reads_.drop();
        ringheld_ = 0;
        return Source{Outcome::notahead, nullptr};
    }
    const Read& read = reads_.front();
    outstanding_ = true;
    return Source{read.outcome, read.bytes};
}

// What the walk does with a source of its own: the descriptor kept since
// the size query, else the path opened again, checked before its bytes
// are read and after.
void ReadAhead::Read::run() {
    HostFile source;
    switch (opensource(measured, kept, source)) {
    case SourceStatus::cannotopen:
        outcome = Outcome::cannotopen;
        return;
    case SourceStatus::changed:
        outcome = Outcome::changed;
        return;
    case SourceStatus::ok:
        break;
    }
    if (measured.size == 0)
        outcome = Outcome::ready;
    else if (!source.readat(0, bytes, measured.size))
        outcome = Outcome::readfailed;
    else
        outcome = readunchanged(measured, source) ? Outcome::ready : Outcome::changed;
}
