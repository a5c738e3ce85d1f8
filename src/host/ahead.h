// Host work done ahead: a few threads run queued jobs (opening, measuring,
// reading files) while the caller goes on, and the caller takes the results
// in the order it queued them. Opening and reading small files is mostly
// the kernel's work on paths and descriptors, which runs in parallel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// A moment's pause in a loop that waits on another thread.
inline void spinpause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// `Job` has a `void run()` that touches nothing but the job itself. The
/// caller and the threads meet through counters and flags; a side that
/// finds nothing to do spins a little, then sleeps until woken.
template <class Job>
class AheadQueue {
public:
    explicit AheadQueue(size_t window) : slots_(window) {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~AheadQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        queuedone_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    AheadQueue(const AheadQueue&) = delete;
    AheadQueue& operator=(const AheadQueue&) = delete;

    /// Jobs added and not yet taken.
    size_t pending() const { return added_ - taken_; }
    bool full() const { return pending() == slots_.size(); }
    /// The next job to fill in; it runs once `submit` is called.
    Job& add() {
        assert(!full());
        return slots_[added_++ % slots_.size()].job;
    }
    /// Hands every job added since the last call to the threads.
    void submit() {
        if (added_ == queued_.load(std::memory_order_relaxed))
            return;
        queued_.store(added_);
        if (sleepers_.load() > 0) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            queuedone_.notify_all();
        }
    }
    /// The oldest job not taken, once it has run; valid until `pop`.
    Job& front() {
        assert(pending() > 0);
        submit();
        Slot& slot = slots_[taken_ % slots_.size()];
        // a pause first, then the core for others, then sleep
        for (int spin = 0; spin < 4096 && !slot.done.load(std::memory_order_acquire); ++spin) {
            if (spin < 64)
                spinpause();
            else
                std::this_thread::yield();
        }
        if (!slot.done.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_.store(true);
            slotdone_.wait(lock, [&slot] { return slot.done.load(); });
            waiting_.store(false);
        }
        return slot.job;
    }
    /// Frees the oldest job's slot for another.
    void pop() {
        Slot& slot = slots_[taken_++ % slots_.size()];
        slot.job = Job();
        slot.done.store(false, std::memory_order_relaxed);  // published by the next submit
    }

private:
    struct Slot {
        Job job;
        std::atomic<bool> done{false};
    };

    // The next job queued and not begun, claimed; false when there is none.
    bool claim(size_t& index) {
        size_t next = claimed_.load();
        while (next < queued_.load()) {
            if (claimed_.compare_exchange_weak(next, next + 1)) {
                index = next;
                return true;
            }
        }
        return false;
    }

    void work() {
        for (;;) {
            size_t index = 0;
            if (!claim(index)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1);
                queuedone_.wait(lock, [this] { return stopping_ || claimed_.load() < queued_.load(); });
                sleepers_.fetch_sub(1);
                if (stopping_)
                    return;
                continue;
            }
            Slot& slot = slots_[index % slots_.size()];
            slot.job.run();
            slot.done.store(true);
            if (waiting_.load()) {
                { std::lock_guard<std::mutex> lock(mutex_); }
                slotdone_.notify_one();  // only the caller waits
            }
        }
    }

    std::vector<Slot> slots_;
    // jobs counted from the first: filled in and taken back (the caller's
    // alone), handed to the threads, begun by one
    size_t added_ = 0, taken_ = 0;
    std::atomic<size_t> queued_{0}, claimed_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> waiting_{false};  // the caller sleeps on slotdone_
    std::mutex mutex_;
    std::condition_variable queuedone_, slotdone_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
