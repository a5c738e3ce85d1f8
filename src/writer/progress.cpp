#include "writer/progress.h"

#include "host/host.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

Progress::Progress(const std::vector<DirList*>& dirs, uint64_t extrabytes, uint64_t extrafiles,
                   std::chrono::milliseconds delay)
    : totalbytes_(extrabytes), totalfiles_(extrafiles), delay_(delay) {
    if (!stderristerminal())
        return;
    for (const DirList* dir : dirs) {
        for (const TreeNode& node : *dir) {
            if (!node.entry.isdir() && !node.entry.islabel()) {
                totalbytes_ += node.entry.DIR_FileSize;
                ++totalfiles_;
            }
        }
    }
    if (totalfiles_ > 0) {
        watcher_ = std::thread(&Progress::watch, this);
        setstatusline({[](void* owner) { static_cast<Progress*>(owner)->finish(); }, this});
    }
}

std::string Progress::line(uint64_t bytes, uint64_t totalbytes, uint64_t files, uint64_t totalfiles,
                           unsigned columns) {
    constexpr double mib = 1024.0 * 1024.0;
    const double done = bytes / mib, total = totalbytes / mib;
    const auto filesdone = static_cast<unsigned long long>(files);
    const auto filestotal = static_cast<unsigned long long>(totalfiles);
    char text[128];
    std::snprintf(text, sizeof text, "copied %.1f of %.1f MiB, %llu of %llu files", done, total, filesdone,
                  filestotal);
    // A line that reached the last column would wrap on some terminals, and
    // a carriage return goes back to its last row only.
    const size_t room = columns > 0 ? columns - 1 : SIZE_MAX;
    if (std::strlen(text) <= room)
        return text;
    std::snprintf(text, sizeof text, "%.1f/%.1f MiB, %llu/%llu files", done, total, filesdone, filestotal);
    if (std::strlen(text) <= room)
        return text;
    std::snprintf(text, sizeof text, "%.1f/%.1f MiB", done, total);
    return std::string(text).substr(0, room);
}

// The cursor waits at the start of the line, where a terminal that wraps
// the line anew when it narrows keeps it; each drawing clears from there to
// the end of the screen, the rows a line wrapped that way took among them.
void Progress::draw(const std::string& text) {
    std::fputs(("\r\x1b[J" + text + "\r").c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    std::fputs("\r\x1b[J", stderr);
    std::fflush(stderr);
    shown_ = false;
}

void Progress::watch() {
    using clock = std::chrono::steady_clock;
    constexpr auto tick = std::chrono::milliseconds(100);
    const clock::time_point start = clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, tick, [this] { return stop_; })) {
        const auto elapsed = clock::now() - start;
        const uint64_t bytes = bytesdone_.load(std::memory_order_relaxed);
        const uint64_t files = filesdone_.load(std::memory_order_relaxed);
        if (!shown_) {
            if (elapsed < delay_)
                continue;
            // what is left at the pace so far, by bytes, or by files where
            // none of them hold any
            const double done = totalbytes_ > 0 ? static_cast<double>(bytes) / totalbytes_
                                                : static_cast<double>(files) / totalfiles_;
            if (done > 0 && elapsed * ((1 - done) / done) <= delay_)
                continue;
        }
        // fitted anew each time, to the terminal's width now
        draw(line(bytes, totalbytes_, files, totalfiles_, stderrcolumns()));
    }
}

void Progress::finish() {
    if (!watcher_.joinable())
        return;
    setstatusline({});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    if (shown_)
        clear();
}
