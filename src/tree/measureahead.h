// Host files measured ahead of the tree builder: threads open and measure
// the files of the lines and directories coming next while the builder
// names the ones before them. The builder takes each measure in its turn,
// so what it prints and where it stops are those of one file at a time.
#pragma once

#include "host/ahead.h"
#include "host/host.h"

#include <cstddef>
#include <cstdint>
#include <string>

class MeasureAhead {
public:
    static constexpr size_t window = 256;  // files in flight at most

    /// What the size query of one path gave.
    struct Measure {
        std::string path;
        bool keep = false;  // the file stays open
        SizeStatus status = SizeStatus::cannotopen;
        uint32_t size = 0;
        FileState state;
        HostFile file;  // open when kept
        void run() { status = getfilesize(path, size, &state, keep ? &file : nullptr); }
    };

    /// Room for a batch: fewer than half the window queued.
    bool wantsmore() const { return measures_.pending() <= window / 2; }
    bool full() const { return measures_.full(); }
    /// How many queued files are to stay open.
    size_t keeping() const { return keeping_; }
    /// Queues the size query of `path`, which leaves the file open if `keep`.
    void queue(std::string path, bool keep);
    /// Starts what was queued.
    void submit() { measures_.submit(); }
    /// The measure of `path` when it is the oldest queued. False, with the
    /// queue emptied, when it is not: the caller measures it itself.
    bool take(const std::string& path, Measure& measure);

private:
    AheadQueue<Measure> measures_{window};
    size_t keeping_ = 0;
};
