#include "writer/progress.h"

#include "host/host.h"

#include <cstdio>

Progress::Progress(const std::vector<DirList*>& dirs, std::chrono::milliseconds delay) : delay_(delay) {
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
    if (totalfiles_ > 0)
        watcher_ = std::thread(&Progress::watch, this);
}

std::string Progress::line(uint64_t bytes, uint64_t totalbytes, uint64_t files, uint64_t totalfiles) {
    constexpr double mib = 1024.0 * 1024.0;
    char text[128];
    std::snprintf(text, sizeof text, "copied %.1f of %.1f MiB, %llu of %llu files", bytes / mib, totalbytes / mib,
                  static_cast<unsigned long long>(files), static_cast<unsigned long long>(totalfiles));
    return text;
}

void Progress::draw(const std::string& text) {
    // a shorter line overwrites the end of a longer one with blanks
    std::string shown = "\r" + text;
    if (text.size() < shownwidth_)
        shown.append(shownwidth_ - text.size(), ' ');
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
    shownwidth_ = text.size();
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
        if (shownwidth_ == 0) {
            if (elapsed < delay_)
                continue;
            // what is left at the pace so far, by bytes, or by files where
            // none of them hold any
            const double done = totalbytes_ > 0 ? static_cast<double>(bytes) / totalbytes_
                                                : static_cast<double>(files) / totalfiles_;
            if (done > 0 && elapsed * ((1 - done) / done) <= delay_)
                continue;
        }
        draw(line(bytes, totalbytes_, files, totalfiles_));
    }
}

void Progress::finish() {
    if (!watcher_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    if (shownwidth_ > 0) {
        std::fputs(("\r" + std::string(shownwidth_, ' ') + "\r").c_str(), stderr);
        std::fflush(stderr);
        shownwidth_ = 0;
    }
}
