#include "writer/readahead.h"

#include <algorithm>
#include <cassert>
#include <string>

namespace {

// Opening and reading small files is mostly the kernel's work on paths and
// descriptors, which runs in parallel; a handful of threads keeps ahead of
// one writer.
unsigned threadcount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

}  // namespace

ReadAhead::ReadAhead(DirList& root, uint32_t largest)
    : largest_(largest), slots_(window), ring_(new char[ringbytes]) {
    cursor_.emplace_back(&root, root.begin());
    for (unsigned i = threadcount(); i > 0; --i)
        threads_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queuedone_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

// The files of the tree in the cluster walk's pre-order: a directory's
// entries in list order, each directory's contents where its entry stands.
DirEntWrap* ReadAhead::nextcovered() {
    while (!cursor_.empty()) {
        auto& [dir, next] = cursor_.back();
        if (next == dir->end()) {
            cursor_.pop_back();
            continue;
        }
        DirEntWrap& node = *next++;
        if (node.entry.isdir())
            cursor_.emplace_back(node.children.get(), node.children->begin());
        else if (covers(node))
            return &node;
    }
    return nullptr;
}

// Queues the files ahead of the walk while the window and the ring have room.
// Only this thread writes a slot before it is queued and after it is taken.
void ReadAhead::fill() {
    size_t queued = queued_;
    while (queued - taken_ < window) {
        DirEntWrap* node = peeked_ ? peeked_ : nextcovered();
        if (!node)
            break;
        const uint32_t size = node->entry.DIR_FileSize;
        uint64_t start = ringend_;
        if (start % ringbytes + size > ringbytes)
            start += ringbytes - start % ringbytes;  // a file's bytes never wrap round
        const uint64_t inuse = queued > taken_ ? slots_[taken_ % window].start : start;
        if (start + size - inuse > ringbytes) {
            peeked_ = node;
            break;
        }
        peeked_ = nullptr;
        Slot& slot = slots_[queued % window];
        slot.node = node;
        slot.path = node->source;
        slot.kept = std::move(node->sourcefile);
        slot.id = node->sourceid;
        slot.size = size;
        slot.start = start;
        slot.done = false;
        ringend_ = start + size;
        ++queued;
    }
    if (queued == queued_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ = queued;
    }
    queuedone_.notify_all();
}

ReadAhead::Source ReadAhead::take(DirEntWrap& node) {
    if (outstanding_) {
        ++taken_;  // the caller is done with the file handed out before
        outstanding_ = false;
    }
    // queued in batches, so that the threads are not woken for every file
    if (queued_ - taken_ <= window / 2)
        fill();
    assert(taken_ < queued_);
    Slot& slot = slots_[taken_ % window];
    assert(slot.node == &node);
    (void)node;
    std::unique_lock<std::mutex> lock(mutex_);
    slotdone_.wait(lock, [&slot] { return slot.done; });
    outstanding_ = true;
    return Source{slot.outcome, ring_.get() + slot.start % ringbytes};
}

void ReadAhead::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queuedone_.wait(lock, [this] { return stopping_ || claimed_ < queued_; });
        if (stopping_)
            return;
        Slot& slot = slots_[claimed_++ % window];
        lock.unlock();
        const Outcome outcome = readsource(slot, ring_.get() + slot.start % ringbytes);
        lock.lock();
        slot.outcome = outcome;
        slot.done = true;
        slotdone_.notify_one();  // the walk is the only one waiting
    }
}

// What the walk does with a source of its own: the descriptor kept since
// the size query, else the path opened again and checked; then every byte.
ReadAhead::Outcome ReadAhead::readsource(Slot& slot, char* bytes) {
    HostFile source;
    const bool reopened = !slot.kept || !slot.kept->isopen();
    if (reopened) {
        FileId id;
        uint64_t length = 0;
        source = HostFile::openread(std::string(slot.path), id, length);
        if (!source.isopen())
            return Outcome::cannotopen;
        if (!(id == slot.id) || length != slot.size)
            return Outcome::changed;
    } else {
        source = std::move(*slot.kept);
    }
    slot.kept.reset();
    if (slot.size > 0 && !source.readat(0, bytes, slot.size))
        return Outcome::readfailed;
    return Outcome::ready;
}
