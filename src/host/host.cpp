#include "host/host.h"

#include <boost/scoped_array.hpp>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Largest piece moved by one copy call; bounds the buffer of the fallback.
constexpr size_t copychunk = 4u << 20;
// Files up to this size are copied through the stack.
constexpr uint64_t smallfile = 16 * 1024;

// constructed ahead of other files' static objects, which may set it
HostFault fault __attribute__((init_priority(101)));
bool faultset = false;
unsigned long opcalls[static_cast<int>(HostOp::close) + 1];

// True when this call of `op` is the one the test seam makes fail. A held
// operation waits for its release instead, then goes on as usual.
bool injected(HostOp op) {
    if (!faultset || ++opcalls[static_cast<int>(op)] != fault.nth || fault.op != op)
        return false;
    if (fault.holduntil.empty())
        return true;
    struct stat st;
    for (int waited = 0; waited < 6000 && ::stat(fault.holduntil.c_str(), &st) != 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
}

// A path the host may open: no embedded NUL, which would silently name a
// different, shorter path.
bool openable(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return false;
    return !faultset || !fault.allowpath || fault.allowpath(path);
}

// Opens without blocking, so that a FIFO cannot stall the run, and keeps
// the descriptor only for a regular file, on which O_NONBLOCK changes nothing.
int openregular(const std::string& path, struct stat& st) {
    if (!openable(path) || injected(HostOp::open))
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FileId idof(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return id;
}

}  // namespace

size_t keepopenbudget() {
    // the test seam counts every open, so that nothing is kept under it
    if (faultset)
        return 0;
    static const size_t budget = [] {
        constexpr rlim_t wanted = 65536;
        constexpr rlim_t reserve = 256;  // for every other file the run opens
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return size_t{0};
        const rlim_t want = std::min<rlim_t>(limit.rlim_max, wanted + reserve);
        if (limit.rlim_cur < want) {
            limit.rlim_cur = want;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        return limit.rlim_cur > reserve ? static_cast<size_t>(limit.rlim_cur - reserve) : size_t{0};
    }();
    return budget;
}

SizeStatus getfilesize(const std::string& path, uint32_t& size, FileId* id, HostFile* keep) {
    struct stat st;
    int fd = openregular(path, st);
    if (fd < 0)
        return SizeStatus::cannotopen;
    if (id)
        *id = idof(st);
    if (keep)
        *keep = HostFile(fd, path);
    else
        ::close(fd);
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        return SizeStatus::toolarge;
    size = static_cast<uint32_t>(st.st_size);
    return SizeStatus::ok;
}

FileId getfileid(const std::string& path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return FileId();
    return idof(st);
}

std::string hostbasename(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hostjoin(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool listdir(const std::string& path, std::vector<HostDirEntry>& entries) {
    entries.clear();
    if (!openable(path) || injected(HostOp::open))
        return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (const struct dirent* found = ::readdir(dir)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        HostDirEntry entry{name, HostDirEntry::Kind::other};
        if (::stat(hostjoin(path, name).c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode))
                entry.kind = HostDirEntry::Kind::file;
            else if (S_ISDIR(st.st_mode))
                entry.kind = HostDirEntry::Kind::directory;
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // the host's own order differs from machine to machine
    std::sort(entries.begin(), entries.end(),
              [](const HostDirEntry& a, const HostDirEntry& b) { return a.name < b.name; });
    return true;
}

bool isregularfile(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FileId getstdoutid() {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0)
        return FileId();
    return idof(st);
}

HostFile::HostFile(HostFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), pending_(std::move(other.pending_)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

HostFile::~HostFile() { close(); }

FileId HostFile::id() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return FileId();
    return idof(st);
}

HostFile HostFile::openread(const std::string& path) {
    struct stat st;
    return HostFile(openregular(path, st), path);
}

HostFile HostFile::openupdate(const std::string& path) {
    if (!openable(path) || injected(HostOp::open))
        return HostFile(-1, path);
    return HostFile(::open(path.c_str(), O_RDWR | O_CLOEXEC), path);
}

namespace {

// The file that `target` names once every symbolic link on the way is
// followed, so that a replacement goes where the old file lives; a name
// that does not exist yet stays as it is.
std::filesystem::path resolvedtarget(const std::string& target) {
    std::error_code err;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(target, err);
    return err ? std::filesystem::path(target) : resolved;
}

// Permission bits of a new file: 0666 less the process's umask.
mode_t newfilemode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

HostFile HostFile::createreplacement(const std::string& target) {
    if (!openable(target) || injected(HostOp::open))
        return HostFile(-1, target);
    const std::filesystem::path resolved = resolvedtarget(target);
    mode_t mode = newfilemode();
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return HostFile(-1, target);  // a device or FIFO is written in place or not at all
        mode = st.st_mode & 0777;         // the old file's access, without set-id bits
    } else if (errno == ENAMETOOLONG) {
        return HostFile(-1, target);  // no file can take that name
    }
    std::string dir = resolved.parent_path().string();
    if (dir.empty())
        dir = ".";
    auto pending = std::make_unique<Pending>();
    pending->target = resolved.string();
    // An unnamed file leaves nothing behind, even when the run is killed.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        // where the file system has no unnamed files: a hidden name beside
        // the target, removed on every way out but a kill
        std::string name = dir + "/." + resolved.filename().string() + ".XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd < 0)
            return HostFile(-1, target);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        pending->tempname = name;
    }
    if (::fchmod(fd, mode) != 0) {
        if (!pending->tempname.empty())
            ::unlink(pending->tempname.c_str());
        ::close(fd);
        return HostFile(-1, target);
    }
    HostFile file(fd, target);
    file.pending_ = std::move(pending);
    return file;
}

bool HostFile::lockexclusive() {
    return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool HostFile::commit() {
    if (!pending_)
        return fd_ >= 0;  // written in place: already where it belongs
    if (fd_ < 0 || injected(HostOp::close))
        return false;
    const std::string& target = pending_->target;
    if (pending_->tempname.empty()) {
        // give the unnamed file a name beside the target, then move it over
        const std::string base = std::filesystem::path(target).parent_path().string();
        const std::string dir = base.empty() ? std::string(".") : base;
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        for (unsigned n = 0; pending_->tempname.empty() && n < 100; ++n) {
            std::string name = dir + "/." + std::filesystem::path(target).filename().string() + "." +
                               std::to_string(::getpid()) + "." + std::to_string(n);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
                pending_->tempname = name;
            else if (errno != EEXIST)
                return false;
        }
        if (pending_->tempname.empty())
            return false;
    }
    if (::rename(pending_->tempname.c_str(), target.c_str()) != 0)
        return false;
    pending_.reset();
    return true;
}

void HostFile::discard() {
    if (pending_ && !pending_->tempname.empty())
        ::unlink(pending_->tempname.c_str());
    pending_.reset();
}

bool HostFile::readat(uint64_t pos, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    if (injected(HostOp::read)) {
        if (fault.shortread && n > 0) {
            // all but the last byte arrive, as if the source ended early
            ssize_t got = ::pread(fd_, p, n - 1, static_cast<off_t>(pos));
            (void)got;
        }
        return false;
    }
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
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
    if (injected(HostOp::write))
        return false;
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(pos));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        pos += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
    return true;
}

bool HostFile::length(uint64_t& len) {
    if (injected(HostOp::seek))
        return false;
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0)
        return false;
    len = static_cast<uint64_t>(end);
    return true;
}

bool HostFile::nextdata(uint64_t from, uint64_t& begin, uint64_t& end) {
    if (injected(HostOp::seek)) {
        begin = from;  // unsure: everything counts as data
        end = UINT64_MAX;
        return true;
    }
    off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO)
            return false;  // only holes from here to the end
        begin = from;
        end = UINT64_MAX;
        return true;
    }
    off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    begin = static_cast<uint64_t>(data);
    end = hole < 0 ? UINT64_MAX : static_cast<uint64_t>(hole);
    return true;
}

bool HostFile::close() {
    discard();
    if (fd_ < 0)
        return true;
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 && !injected(HostOp::close);
}

void sethostfault(const HostFault& newfault) {
    fault = newfault;
    faultset = true;
    for (unsigned long& calls : opcalls)
        calls = 0;
}

CopyStatus copyrange(HostFile& src, HostFile& dst, uint64_t dstpos, uint64_t n) {
    // A small file goes through a buffer on the stack: cheaper than setting
    // up an in-kernel copy for a few kilobytes.
    if (n <= smallfile) {
        char buf[smallfile];
        if (!src.readat(0, buf, static_cast<size_t>(n)))
            return CopyStatus::readfailed;
        return dst.writeat(dstpos, buf, static_cast<size_t>(n)) ? CopyStatus::ok : CopyStatus::writefailed;
    }
    uint64_t done = 0;
    // The kernel copies without passing the bytes through this process; any
    // refusal (other file systems, special files) falls back to read and write.
    // Under the test seam every byte goes through the counted read and write.
    while (done < n && !faultset) {
        off_t in = static_cast<off_t>(done);
        off_t out = static_cast<off_t>(dstpos + done);
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, copychunk));
        ssize_t moved = ::copy_file_range(src.fd(), &in, dst.fd(), &out, want, 0);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved == 0)
            return CopyStatus::readfailed;  // the source ended early
        if (moved < 0)
            break;
        done += static_cast<uint64_t>(moved);
    }
    if (done == n)
        return CopyStatus::ok;

    boost::scoped_array<char> buf(new char[copychunk]);
    while (done < n) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, copychunk));
        if (!src.readat(done, buf.get(), want))
            return CopyStatus::readfailed;
        if (!dst.writeat(dstpos + done, buf.get(), want))
            return CopyStatus::writefailed;
        done += want;
    }
    return CopyStatus::ok;
}
