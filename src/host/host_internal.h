// What the host backends share: the test seam and a few constants. Only
// the files of src/host include this.
#pragma once

#include "host/host.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace hostseam {

/// True when this call of `op` is the one the test seam makes fail. A held
/// operation waits for its release instead, then goes on as usual.
bool injected(HostOp op);
/// True when the seam makes this read come back short instead of failing.
bool shortread();
/// A path the host may open: no embedded NUL, which would silently name a
/// different, shorter path, and none the seam refuses.
bool openable(const std::string& path);

}  // namespace hostseam

/// True when standard output is a regular file or a disk: what a run may
/// name as its image.
bool stdoutisimagelike();
/// True when standard output is a pipe or a socket, whose reader may go.
bool stdoutispipe();
/// The identity of standard output while its lines are held back, one
/// that does not exist otherwise.
FileId heldstdoutid();
/// A new temporary file, open for reading and writing, that goes when it
/// is closed or the process ends: where held-back lines wait. Null when
/// none can be made.
std::FILE* newlinesfile();

/// Largest piece moved by one copy call; bounds the buffer of the fallback.
/// A multiple of every page size, so that its boundaries are page boundaries.
constexpr size_t hostcopychunk = 4u << 20;

/// How many counts a run tries for its replacement's hidden name: 0 to 99.
constexpr unsigned replacementcounts = 100;
/// The hidden name beside a file named `base` that its replacement goes by
/// until it takes the file's place: ".", the name, the tool's name, then
/// the process id and a count, ".disk.img.mkfatimg.4711.0" (UTF-8 on
/// Windows too), a name no one gives a file of their own by chance.
std::string replacementname(std::string_view base, uint64_t pid, unsigned count);
/// True only for a name `replacementname` can give for `base`: a process
/// id from 1 to 4294967295 and a count below `replacementcounts`, each
/// without a leading zero, and nothing after them.
bool isreplacementname(std::string_view name, std::string_view base);

/// The hidden names that replacements have now, for the handler that
/// removes them when the run is interrupted: the image's and the
/// dependency file's may both be there at once. Only the main thread
/// changes them; the handler reads them, so each is a lock-free atomic.
template <typename Char>
class NamedReplacements {
public:
    void add(const Char* name) {
        for (std::atomic<const Char*>& slot : slots_) {
            const Char* empty = nullptr;
            if (slot.compare_exchange_strong(empty, name))
                return;
        }
    }
    void remove(const Char* name) {
        for (std::atomic<const Char*>& slot : slots_) {
            const Char* held = name;
            if (slot.compare_exchange_strong(held, nullptr))
                return;
        }
    }
    /// Calls `removefile` with each name; safe in a signal handler.
    template <typename Remove>
    void removeall(Remove removefile) const {
        for (const std::atomic<const Char*>& slot : slots_) {
            if (const Char* name = slot.load())
                removefile(name);
        }
    }

private:
    static_assert(std::atomic<const Char*>::is_always_lock_free);
    std::atomic<const Char*> slots_[4] = {};
};
