// The part of the host layer that is the same on every host: the test seam,
// whole reads and writes made of the backend's partial ones, the count of
// written blocks, and the copy between two files.
#include "host/host.h"
#include "host/host_internal.h"

#include <boost/scoped_array.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>
#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define fileno _fileno
#define closefd _close
#else
#include <unistd.h>
#define closefd close
#endif

namespace {

// Files up to this size are copied through the stack.
constexpr uint64_t smallfile = 16 * 1024;
// The unit in which writes are counted where the host cannot find holes.
constexpr uint64_t blockbytes = 64 * 1024;
// Beyond this many blocks (4 TiB) no image reaches; writes there stop the
// count, and the whole file counts as data.
constexpr uint64_t maxblocks = uint64_t{1} << 26;

// constructed ahead of other files' static objects, which may set it
HostFault fault __attribute__((init_priority(101)));
bool faultset = false;
unsigned long opcalls[static_cast<int>(HostOp::close) + 1];

}  // namespace

bool hostseam::injected(HostOp op) {
    if (!faultset || ++opcalls[static_cast<int>(op)] != fault.nth || fault.op != op)
        return false;
    if (fault.holduntil.empty())
        return true;
    // as long as a test waits for anything, so that a slow one on a busy
    // machine never finds the run gone on without it; the bound is for a
    // test that died without its release
    for (int waited = 0; waited < 60000 && !getfileid(fault.holduntil).exists; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
}

bool hostfaultset() { return faultset; }

bool hostseam::shortread() { return fault.shortread; }

bool hostseam::openable(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return false;
    return !faultset || !fault.allowpath || fault.allowpath(path);
}

void sethostfault(const HostFault& newfault) {
    fault = newfault;
    faultset = true;
    for (unsigned long& calls : opcalls)
        calls = 0;
}

namespace {

// Standard output while its lines are held back: its own descriptor, kept
// aside, its identity, and the temporary file that stands in for it.
struct HeldStdout {
    int saved = -1;
    FileId id;
    std::FILE* lines = nullptr;
} held;

// The first write of held-back lines that failed, told by flushstdout.
int heldlinesfailed = 0;

}  // namespace

FileId heldstdoutid() { return held.id; }

bool stdoutheld() { return held.lines != nullptr; }

void holdstdout() {
    if (stdoutheld() || !stdoutisimagelike())
        return;
    const FileId id = getstdoutid();
    std::fflush(stdout);
    std::FILE* lines = newlinesfile();
    if (!lines)
        return;
    const int saved = dup(fileno(stdout));
    if (saved < 0 || dup2(fileno(lines), fileno(stdout)) < 0) {
        if (saved >= 0)
            closefd(saved);
        std::fclose(lines);
        return;
    }
    held.saved = saved;
    held.id = id;
    held.lines = lines;
}

void releasestdout(HeldLinesTo to) {
    if (!stdoutheld())
        return;
    std::fflush(stdout);
    dup2(held.saved, fileno(stdout));
    closefd(held.saved);
    if (to != HeldLinesTo::nowhere) {
        std::FILE* stream = to == HeldLinesTo::standarderror ? stderr : stdout;
        std::rewind(held.lines);
        char buf[4096];
        for (size_t got; (got = std::fread(buf, 1, sizeof buf, held.lines)) > 0;)
            std::fwrite(buf, 1, got, stream);
        if (std::fflush(stream) != 0 && stream == stdout && heldlinesfailed == 0)
            heldlinesfailed = errno != 0 ? errno : EIO;
    }
    std::fclose(held.lines);
    held = HeldStdout();
}

namespace {

constexpr std::string_view replacementtag = ".mkfatimg.";

// A decimal number from `least` to `most`, without a leading zero.
bool isnumber(std::string_view digits, uint64_t least, uint64_t most) {
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0'))
        return false;
    uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value >= least && value <= most;
}

}  // namespace

std::string replacementname(std::string_view base, uint64_t pid, unsigned count) {
    std::string name = ".";
    name += base;
    name += replacementtag;
    name += std::to_string(pid) + "." + std::to_string(count);
    return name;
}

bool isreplacementname(std::string_view name, std::string_view base) {
    const size_t prefix = 1 + base.size() + replacementtag.size();
    if (name.size() <= prefix || name[0] != '.' || name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), replacementtag.size()) != replacementtag)
        return false;
    const std::string_view tail = name.substr(prefix);  // "PID.COUNT"
    const size_t dot = tail.find('.');
    return dot != std::string_view::npos && isnumber(tail.substr(0, dot), 1, UINT32_MAX) &&
           isnumber(tail.substr(dot + 1), 0, replacementcounts - 1);
}

int flushstdout() {
    // Where a write fails as it is made (the Windows C library's printf),
    // its reason is what the last failure left in errno; elsewhere the
    // flush below meets the failure again, with its reason.
    const int earlier = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const bool lost = !flushed || std::ferror(stdout);
    int failed = heldlinesfailed;  // the first loss is the one told
    if (failed == 0 && lost)
        failed = !flushed && errno != 0 ? errno : earlier != 0 ? earlier : EIO;
    heldlinesfailed = 0;
    std::clearerr(stdout);
    // nothing but a reader that went away fails a write to a pipe, which
    // Windows reports as EINVAL
    if (failed != 0 && failed != EAGAIN && stdoutispipe())
        return EPIPE;
    return failed;
}

HostFile::HostFile(HostFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      pending_(std::move(other.pending_)),
      written_(std::move(other.written_)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
        pending_ = std::move(other.pending_);
        written_ = std::move(other.written_);
    }
    return *this;
}

HostFile::~HostFile() { close(); }

bool HostFile::readat(uint64_t pos, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    if (hostseam::injected(HostOp::read)) {
        // all but the last byte arrive, as if the source ended early
        if (hostseam::shortread() && n > 0)
            (void)readsome(pos, p, n - 1);
        return false;
    }
    while (n > 0) {
        const int64_t got = readsome(pos, p, n);
        if (got <= 0)
            return false;
        p += got;
        pos += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool HostFile::writeat(uint64_t pos, const void* buf, size_t n) {
    const auto* p = static_cast<const char*>(buf);
    if (hostseam::injected(HostOp::write))
        return false;
    markwritten(pos, n);
    while (n > 0) {
        const int64_t put = writesome(pos, p, n);
        if (put <= 0)
            return false;
        p += put;
        pos += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool HostFile::length(uint64_t& len) {
    if (hostseam::injected(HostOp::seek))
        return false;
    return endposition(len);
}

bool HostFile::nextdata(uint64_t from, uint64_t& begin, uint64_t& end) {
    if (hostseam::injected(HostOp::seek)) {
        begin = from;  // unsure: everything counts as data
        end = UINT64_MAX;
        return true;
    }
    if (!written_)
        return finddata(from, begin, end);
    const std::vector<bool>& blocks = *written_;
    uint64_t block = from / blockbytes;
    while (block < blocks.size() && !blocks[block])
        ++block;
    if (block >= blocks.size())
        return false;  // nothing written from here on
    begin = std::max(from, block * blockbytes);
    while (block < blocks.size() && blocks[block])
        ++block;
    end = block * blockbytes;
    return true;
}

void HostFile::reserve(uint64_t pos, uint64_t n) {
    // under the test seam every host call counts: none is added
    if (pending_ && isopen() && n > 0 && !hostfaultset())
        allocate(pos, n);
}

void HostFile::trackwrites() { written_ = std::make_unique<std::vector<bool>>(); }

void HostFile::markwritten(uint64_t pos, uint64_t n) {
    if (!written_ || n == 0)
        return;
    const uint64_t first = pos / blockbytes;
    const uint64_t last = (pos + n - 1) / blockbytes;
    if (last >= maxblocks || pos + n < pos) {
        written_.reset();
        return;
    }
    std::vector<bool>& blocks = *written_;
    if (blocks.size() <= last)
        blocks.resize(last + 1);
    std::fill(blocks.begin() + static_cast<ptrdiff_t>(first), blocks.begin() + static_cast<ptrdiff_t>(last + 1), true);
}

bool HostFile::close() {
    discard();
    if (!isopen())
        return true;
    const bool closed = closehandle();
    handle_ = -1;
    return closed && !hostseam::injected(HostOp::close);
}

CopyStatus copyrange(HostFile& src, HostFile& dst, uint64_t dstpos, uint64_t n, std::atomic<uint64_t>* copied,
                     uint64_t srcpos) {
    const auto count = [copied](uint64_t bytes) {
        if (copied)
            copied->fetch_add(bytes, std::memory_order_relaxed);
    };
    // A small file goes through a buffer on the stack: cheaper than setting
    // up an in-kernel copy for a few kilobytes.
    if (n <= smallfile) {
        char buf[smallfile];
        if (!src.readat(srcpos, buf, static_cast<size_t>(n)))
            return CopyStatus::readfailed;
        if (!dst.writeat(dstpos, buf, static_cast<size_t>(n)))
            return CopyStatus::writefailed;
        count(n);
        return CopyStatus::ok;
    }
    uint64_t done = 0;
    // The host copies without passing the bytes through this process where
    // it can; what it refuses goes through read and write. Under the test
    // seam every byte goes through the counted read and write.
    if (!hostfaultset()) {
        // a chunk at a time, each counted as it is done; a chunk the host
        // refuses leaves the rest to read and write
        bool whole = true;
        for (uint64_t before = ~uint64_t(0); whole && done < n && done != before;) {
            before = done;
            whole = HostFile::kernelcopy(src, srcpos, dst, dstpos, std::min<uint64_t>(n, done + hostcopychunk), done);
            count(done - before);
        }
        dst.markwritten(dstpos, done);
        if (!whole)
            return CopyStatus::readfailed;  // the source ended early
    }
    if (done == n)
        return CopyStatus::ok;

    // on a boundary of the largest page: the kernel's copies to and from a
    // buffer that starts on a page take some 5% less time
    constexpr size_t pagealign = 64 * 1024;
    boost::scoped_array<char> block(new char[hostcopychunk + pagealign]);
    char* const buf = block.get() + (pagealign - reinterpret_cast<uintptr_t>(block.get()) % pagealign) % pagealign;
    while (done < n) {
        // pieces that end on the image's chunk boundaries, which are page
        // boundaries too: where the image holds data already, only the
        // first and the last page of the copy are written in part
        const uint64_t toboundary = hostcopychunk - (dstpos + done) % hostcopychunk;
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, toboundary));
        if (!src.readat(srcpos + done, buf, want))
            return CopyStatus::readfailed;
        if (!dst.writeat(dstpos + done, buf, want))
            return CopyStatus::writefailed;
        done += want;
        count(want);
    }
    return CopyStatus::ok;
}
