// The host layer on POSIX systems (Linux, macOS, the BSDs): descriptors,
// pread and pwrite, identities from stat, and replacements renamed over
// their target. What only some systems have comes through host_posix.h.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "host/host.h"
#include "host/host_internal.h"
#include "host/host_posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

static_assert(sizeof(off_t) >= 8, "file offsets of 64 bits");

namespace {

#ifdef O_CLOEXEC
constexpr int cloexec = O_CLOEXEC;
#else
constexpr int cloexec = 0;
#endif

// Marks a descriptor close-on-exec where open could not.
int keepfromchildren(int fd) {
    if constexpr (cloexec == 0) {
        if (fd >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

int openfd(const std::string& path, int flags) { return keepfromchildren(::open(path.c_str(), flags | cloexec)); }

// Opens without blocking, so that a FIFO cannot stall the run, and keeps
// the descriptor only for a regular file, on which O_NONBLOCK changes nothing.
int openregular(const std::string& path, struct stat& st) {
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return -1;
    int fd = openfd(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A block device written in place has its bytes on the device before the
// run ends, since it is what a machine boots from next; a regular file's
// bytes go to the disk in the host's own time, as every other tool's.
bool flushdevice(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return true;
#if defined(__APPLE__)
    return ::fsync(fd) == 0;
#else
    return ::fdatasync(fd) == 0;
#endif
}

// Makes room for descriptors below `limit` while the process has one
// thread: the kernel grows its descriptor table as descriptors are taken,
// and once threads share it, each growth waits for every CPU to pass a
// quiescent point (milliseconds each, a dozen times over for a run that
// keeps tens of thousands of files open). The table never shrinks, so a
// descriptor taken near the top and given back at once is enough.
void growdescriptortable(rlim_t limit) {
    const int top = static_cast<int>(std::min<rlim_t>(limit, INT_MAX)) - 1;
    const int probe = openfd("/", O_RDONLY);
    if (probe < 0)
        return;
    const int high = top > probe ? ::fcntl(probe, F_DUPFD_CLOEXEC, top) : -1;
    if (high >= 0)
        ::close(high);
    ::close(probe);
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
    if (hostseam::active())
        return 0;
    static const size_t budget = [] {
        constexpr rlim_t wanted = 65536;
        constexpr rlim_t reserve = 256;  // for every other file the run opens
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return size_t{0};
        const rlim_t want = std::min<rlim_t>(limit.rlim_max, wanted + reserve);
        if (limit.rlim_cur < want) {
            const rlim_t old = limit.rlim_cur;
            limit.rlim_cur = want;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                limit.rlim_cur = old;
#ifdef OPEN_MAX
                // where the soft limit may not pass OPEN_MAX whatever the hard one says
                if (old < OPEN_MAX) {
                    limit.rlim_cur = OPEN_MAX;
                    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                        limit.rlim_cur = old;
                }
#endif
            }
        }
        growdescriptortable(std::min(limit.rlim_cur, want));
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
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return false;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    while (const struct dirent* found = ::readdir(dir)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..")
            continue;
        HostDirEntry entry{name, HostDirEntry::Kind::other};
#ifdef DT_REG
        // the directory tells the kind of most entries; a link's is that
        // of what it leads to, which only a look at that shows
        if (found->d_type == DT_REG)
            entry.kind = HostDirEntry::Kind::file;
        else if (found->d_type == DT_DIR)
            entry.kind = HostDirEntry::Kind::directory;
        else if (found->d_type == DT_LNK || found->d_type == DT_UNKNOWN)
#endif
        {
            struct stat st;
            if (::stat(hostjoin(path, name).c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode))
                    entry.kind = HostDirEntry::Kind::file;
                else if (S_ISDIR(st.st_mode))
                    entry.kind = HostDirEntry::Kind::directory;
            }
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

FileId HostFile::id() const {
    struct stat st;
    if (!isopen() || ::fstat(static_cast<int>(handle_), &st) != 0)
        return FileId();
    return idof(st);
}

HostFile HostFile::openread(const std::string& path) {
    struct stat st;
    return HostFile(openregular(path, st), path);
}

HostFile HostFile::openread(const std::string& path, FileId& id, uint64_t& size) {
    struct stat st;
    HostFile file(openregular(path, st), path);
    if (file.isopen()) {
        id = idof(st);
        size = static_cast<uint64_t>(st.st_size);
    }
    return file;
}

HostFile HostFile::openupdate(const std::string& path) {
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return HostFile(-1, path);
    return HostFile(openfd(path, O_RDWR), path);
}

namespace {

// The file that `target` names once every symbolic link on the way is
// followed, so that a replacement goes where the old file lives; a name
// that does not exist yet stays as it is.
std::filesystem::path resolvedtarget(const std::string& target) {
    // a link to a file that does not exist yet names where the new one goes
    std::filesystem::path path(target);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code err;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, err)))
            break;
        const std::filesystem::path link = std::filesystem::read_symlink(path, err);
        if (err)
            break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    std::error_code err;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, err);
    return err ? path : resolved;
}

// Permission bits of a new file: 0666 less the process's umask.
mode_t newfilemode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string directoryof(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// The hidden name beside the target that a replacement goes by until it
// takes the target's place.
std::string hiddenname(const std::string& target, const std::string& suffix) {
    return directoryof(target) + "/." + std::filesystem::path(target).filename().string() + "." + suffix;
}

}  // namespace

HostFile HostFile::createreplacement(const std::string& target) {
    if (!hostseam::openable(target) || hostseam::injected(HostOp::open))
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
    auto pending = std::make_unique<Pending>();
    pending->target = resolved.string();
    int fd = posixhost::openunnamed(directoryof(pending->target), mode);
    if (fd < 0) {
        // without unnamed files: a hidden name beside the target, removed
        // on every way out but a kill
        std::string name = hiddenname(pending->target, "XXXXXX");
        fd = keepfromchildren(::mkstemp(name.data()));
        if (fd < 0)
            return HostFile(-1, target);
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
    if (!posixhost::findsholes())
        file.trackwrites();
    return file;
}

bool HostFile::lockexclusive() {
    if (!isopen())
        return false;
#ifdef LOCK_EX
    return ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0;
#else
    // where there is no flock: a POSIX record lock over the whole file
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(static_cast<int>(handle_), F_SETLK, &lock) == 0;
#endif
}

bool HostFile::commit() {
    if (!pending_)
        return isopen() && flushdevice(static_cast<int>(handle_));  // written in place: where it belongs
    if (!isopen() || hostseam::injected(HostOp::close))
        return false;
    const std::string& target = pending_->target;
    // an unnamed file gets a name beside the target first
    for (unsigned n = 0; pending_->tempname.empty() && n < 100; ++n) {
        std::string name = hiddenname(target, std::to_string(::getpid()) + "." + std::to_string(n));
        if (posixhost::linkunnamed(static_cast<int>(handle_), name))
            pending_->tempname = name;
        else if (errno != EEXIST)
            return false;
    }
    if (pending_->tempname.empty())
        return false;
    // closed first: a file whose close fails never takes the target's place
    const bool closed = closehandle();
    handle_ = -1;
    if (!closed || hostseam::injected(HostOp::close) || ::rename(pending_->tempname.c_str(), target.c_str()) != 0)
        return false;  // the hidden name goes with `discard`
    pending_.reset();
    return true;
}

void HostFile::discard() {
    if (pending_ && !pending_->tempname.empty())
        ::unlink(pending_->tempname.c_str());
    pending_.reset();
}

int64_t HostFile::readsome(uint64_t pos, void* buf, size_t n) {
    for (;;) {
        ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(pos));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int64_t HostFile::writesome(uint64_t pos, const void* buf, size_t n) {
    for (;;) {
        ssize_t put = ::pwrite(static_cast<int>(handle_), buf, n, static_cast<off_t>(pos));
        if (put >= 0 || errno != EINTR)
            return put;
    }
}

bool HostFile::endposition(uint64_t& len) {
    off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
    if (end < 0)
        return false;
    len = static_cast<uint64_t>(end);
    return true;
}

bool HostFile::finddata(uint64_t from, uint64_t& begin, uint64_t& end) {
    switch (posixhost::finddata(static_cast<int>(handle_), from, begin, end)) {
    case 0:
        return false;
    case 1:
        return true;
    default:
        begin = from;  // the host cannot tell: everything counts as data
        end = UINT64_MAX;
        return true;
    }
}

void HostFile::allocate(uint64_t pos, uint64_t n) { posixhost::allocate(static_cast<int>(handle_), pos, n); }

bool HostFile::closehandle() { return ::close(static_cast<int>(handle_)) == 0; }

bool HostFile::kernelcopy(HostFile& src, HostFile& dst, uint64_t dstpos, uint64_t n, uint64_t& done) {
    return posixhost::kernelcopy(static_cast<int>(src.handle_), static_cast<int>(dst.handle_), dstpos, n, done);
}
