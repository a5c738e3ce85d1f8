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
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"

// A moment's pause in a loop that waits on another thread.
inline void spinpause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Test seam: while set, `front` waits until every job handed to the
/// threads has run, so that each job lands before the caller takes the
/// oldest. Nothing sets it in the tool.
inline std::atomic<bool> aheadsettle{false};

/// How many threads read ahead on `cores` cores: one a core, four at most.
/// A busy machine (a parallel build) gets them too: the caller runs any job
/// no thread has begun itself, so a thread waiting for a core never holds
/// it up, and the threads' share of the cores goes to the run.
inline unsigned aheadthreads(unsigned cores) { return std::clamp(cores, 1u, 4u); }

/// `Job` has a `void run()` that touches nothing but the job itself. The
/// caller and the threads meet through counters and flags; a thread that
/// finds nothing to do sleeps until woken, and the caller runs the oldest
/// job itself unless a thread has begun it. A queue without threads runs
/// each job in the caller when it is taken, in the order queued: that is
/// how a run goes one file at a time, under the test seam and where the
/// host gives no thread.
template <class Job>
class AheadQueue {
public:
    // Threads open files beside the caller: fewer free descriptors than
    // this, and they would take the ones the caller needs.
    static constexpr size_t descriptorsneeded = 32;

    /// Starts the threads; none under the test seam, whose count of host
    /// calls means one at a time, and none when the process may not start
    /// one or has few descriptors left.
    explicit AheadQueue(size_t window) : slots_(window) {
        if (hostfaultset() || freedescriptors(descriptorsneeded) < descriptorsneeded)
            return;
        const unsigned threads = aheadthreads(std::thread::hardware_concurrency());
        threads_.reserve(threads);
        // a process cap, or no memory for a thread's stack: as many
        // threads as the host allows
        try {
            for (unsigned i = 0; i < threads; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    ~AheadQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_.store(true);
        }
        queuedone_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    AheadQueue(const AheadQueue&) = delete;
    AheadQueue& operator=(const AheadQueue&) = delete;

    /// True when threads run the jobs.
    bool threaded() const { return !threads_.empty(); }
    /// The oldest job not taken as its owner filled it in, whether it has
    /// run or not: only what its run leaves alone may be read from it.
    const Job& oldest() const { return slots_[taken_ % slots_.size()].job; }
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
    // The claim protocol. Jobs are numbered from 0 as they are added, and
    // four counts follow them: `added_` and `taken_`, which only the caller
    // touches, and `queued_` (handed to the threads by `submit`) and
    // `claimed_` (begun), which the threads read too. Whoever runs job n, a
    // thread or the caller, first claims it by moving `claimed_` from n to
    // n + 1 with a compare-exchange, so each job runs once, and only below
    // `queued_`. Here the caller claims and runs whatever no thread has
    // begun, the oldest first, and waits only for a job a thread is running:
    // a short spin, then a sleep on `slotdone_`. A thread that finds nothing
    // to claim sleeps on `queuedone_`.
    //
    // The orders. The store to `queued_` in `submit` releases the jobs
    // filled in before it to the thread whose load in `claim` sees it. Two
    // pairs of atomics meet in the pattern "store one, then load the
    // other": a thread counts itself in `sleepers_` before it loads
    // `queued_` and sleeps, while `submit` stores `queued_` before it loads
    // `sleepers_` to wake the threads; and the caller stores `waiting_`
    // before it loads a slot's `done` and sleeps, while a thread stores
    // `done` before it loads `waiting_` to wake the caller. Only sequential
    // consistency keeps both sides of such a pair from missing the other's
    // store, so those four are seq_cst. While spinning, `done` is loaded
    // with acquire, all that seeing the job's results takes; `pop` clears it
    // relaxed, since no thread reads it before the next `submit` publishes
    // the slot again. `claimed_` needs only to be atomic, as the job's
    // contents come with `queued_`; it keeps the default order, which costs
    // a compare-exchange nothing more. `finished_`, which the test seam's
    // wait loads, is paired with `waiting_` as `done` is; `stopping_` is
    // stored under the mutex that the threads' sleep is decided under.
    /// The oldest job not taken, once it has run; valid until `pop`. What
    /// its run threw is thrown here. A job no thread has begun is run here
    /// and then, so that the caller never waits for a thread to get round
    /// to it: on a busy machine that thread may wait a whole time slice for
    /// a core.
    Job& front() {
        assert(pending() > 0);
        submit();
        Slot& slot = slots_[taken_ % slots_.size()];
        if (aheadsettle.load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            waiting_.store(true);
            slotdone_.wait(lock, [this] { return finished_.load() == queued_.load(); });
            waiting_.store(false);
        }
        while (!slot.done.load(std::memory_order_acquire)) {
            // the oldest, or while a thread runs that one, any later job
            // not begun
            size_t index = 0;
            if (claim(index)) {
                runclaimed(index);
                continue;
            }
            // a thread has it in hand: a few microseconds, then sleep
            for (int spin = 0; spin < 256 && !slot.done.load(std::memory_order_acquire); ++spin)
                spinpause();
            if (!slot.done.load(std::memory_order_acquire)) {
                std::unique_lock<std::mutex> lock(mutex_);
                waiting_.store(true);
                slotdone_.wait(lock, [&slot] { return slot.done.load(); });
                waiting_.store(false);
            }
        }
        if (slot.error)
            std::rethrow_exception(std::exchange(slot.error, nullptr));
        return slot.job;
    }
    /// Drops every job not taken: those no thread has begun go unrun, and
    /// those one has are waited for.
    void drop() {
        submit();
        for (size_t index = 0; claim(index);) {
            finished_.fetch_add(1);
            slots_[index % slots_.size()].done.store(true);
        }
        while (pending() > 0) {
            (void)front();
            pop();
        }
    }
    /// Frees the oldest job's slot for another.
    void pop() {
        Slot& slot = slots_[taken_++ % slots_.size()];
        slot.job = Job();
        slot.error = nullptr;
        slot.done.store(false, std::memory_order_relaxed);  // published by the next submit
    }

private:
    struct Slot {
        Job job;
        std::atomic<bool> done{false};
        std::exception_ptr error;  // what the job's run threw: memory ran out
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
            // once the queue goes, jobs not begun are left
            if (stopping_.load())
                return;
            if (!claim(index)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1);
                queuedone_.wait(lock, [this] { return stopping_ || claimed_.load() < queued_.load(); });
                sleepers_.fetch_sub(1);
                if (stopping_)
                    return;
                continue;
            }
            runclaimed(index);
        }
    }

    // Runs a job claimed by this thread, the caller's or one of the queue's.
    void runclaimed(size_t index) {
        Slot& slot = slots_[index % slots_.size()];
        try {
            slot.job.run();
        } catch (...) {
            slot.error = std::current_exception();
        }
        finished_.fetch_add(1);
        slot.done.store(true);
        if (waiting_.load()) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            slotdone_.notify_one();  // only the caller waits
        }
    }

    std::vector<Slot> slots_;
    // jobs counted from the first: filled in and taken back (the caller's
    // alone), handed to the threads, begun by one
    size_t added_ = 0, taken_ = 0;
    std::atomic<size_t> queued_{0}, claimed_{0}, finished_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> waiting_{false};  // the caller sleeps on slotdone_
    std::mutex mutex_;
    std::condition_variable queuedone_, slotdone_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};
