// The progress display of a long copy: one line on standard error, and
// only when standard error is a terminal, so that scripts and the report
// lines on standard output never see it. While it may be shown it is the
// run's status line, which the first report line clears.
#pragma once

#include "report/report.h"
#include "tree/tree.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Progress {
public:
    /// Watches the copy of every file in `dirs`, and of `extrafiles` more
    /// files of `extrabytes` bytes (the disk's further partitions and raw
    /// blobs). The line appears once the
    /// copy has run for `delay` and, at the pace so far, more than `delay`
    /// of it is left; from then on it shows the bytes and files done of the
    /// total until `finish` clears it. Nothing at all happens unless
    /// standard error is a terminal.
    explicit Progress(const std::vector<DirList*>& dirs, uint64_t extrabytes = 0, uint64_t extrafiles = 0,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(1000));
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /// The count of bytes copied, for a long copy to add to as it goes.
    std::atomic<uint64_t>& bytescopied() { return bytesdone_; }

    /// One more file is in the image, with `bytes` more bytes than were
    /// counted while it was copied.
    void filedone(uint64_t bytes) {
        bytesdone_.fetch_add(bytes, std::memory_order_relaxed);
        filesdone_.fetch_add(1, std::memory_order_relaxed);
    }

    /// Ends the display, clearing its line if it was shown.
    void finish();

    /// The display's text for these counts, on a terminal `columns` wide
    /// (0: of no known width): the longest of its forms that stops short of
    /// the last column, cut to fit where none does.
    static std::string line(uint64_t bytes, uint64_t totalbytes, uint64_t files, uint64_t totalfiles,
                            unsigned columns = 0);

private:
    void watch();
    void draw(const std::string& text);
    void clear();

    uint64_t totalbytes_ = 0;
    uint64_t totalfiles_ = 0;
    std::chrono::milliseconds delay_;
    std::atomic<uint64_t> bytesdone_{0};
    std::atomic<uint64_t> filesdone_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;  // the line is on the terminal
    std::thread watcher_;
};
