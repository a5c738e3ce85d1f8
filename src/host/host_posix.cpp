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
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__FreeBSD__) || defined(__APPLE__)
#include <sys/disk.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#include <sys/mman.h>
#endif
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

// A regular file or a disk: what keeps every byte written at its place.
// FreeBSD names every disk a character device, and macOS its raw ones, as
// it does /dev/null; a disk answers for its size. Linux's disks are block
// devices.
bool isimagelike(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return true;
#if defined(DIOCGMEDIASIZE)
    off_t mediasize = 0;
    return S_ISCHR(st.st_mode) && ::ioctl(fd, DIOCGMEDIASIZE, &mediasize) == 0;
#elif defined(DKIOCGETBLOCKCOUNT)
    uint64_t blocks = 0;
    return S_ISCHR(st.st_mode) && ::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks) == 0;
#else
    return false;
#endif
}

FileId idof(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    return id;
}

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileState stateof(const struct stat& st) {
    FileState state;
    state.id = idof(st);
    state.size = static_cast<uint64_t>(st.st_size);
#if defined(__APPLE__)
    state.stamp.modified = nanoseconds(st.st_mtimespec);
    state.stamp.changed = nanoseconds(st.st_ctimespec);
#else
    state.stamp.modified = nanoseconds(st.st_mtim);
    state.stamp.changed = nanoseconds(st.st_ctim);
#endif
    return state;
}

}  // namespace

namespace {

constexpr rlim_t keepreserve = 256;  // for every other file the run opens

// The process's limit on open files, raised once as far as the host lets it.
rlim_t openfilelimit() {
    static const bool raised = [] {
        constexpr rlim_t wanted = 65536;
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        const rlim_t want = std::min<rlim_t>(limit.rlim_max, wanted + keepreserve);
        if (limit.rlim_cur < want) {
            const rlim_t old = limit.rlim_cur;
            limit.rlim_cur = want;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
#ifdef OPEN_MAX
                // where the soft limit may not pass OPEN_MAX whatever the hard one says
                if (old < OPEN_MAX) {
                    limit.rlim_cur = OPEN_MAX;
                    (void)::setrlimit(RLIMIT_NOFILE, &limit);
                }
#else
                (void)old;
#endif
            }
        }
        struct rlimit now;
        if (::getrlimit(RLIMIT_NOFILE, &now) == 0)
            growdescriptortable(std::min(now.rlim_cur, want));
        return true;
    }();
    struct rlimit limit;
    if (!raised || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

}  // namespace

size_t keepopenbudget() {
    // the test seam counts every open, so that nothing is kept under it
    if (hostfaultset())
        return 0;
    const rlim_t limit = openfilelimit();
    return limit > keepreserve ? static_cast<size_t>(limit - keepreserve) : size_t{0};
}

size_t freedescriptors(size_t upto) {
    // A new descriptor takes the lowest free number below the limit, so the
    // free ones gather at the top: counted from there, a run that keeps
    // thousands of files open finds `upto` of them in as many calls.
    const rlim_t limit = std::min<rlim_t>(openfilelimit(), static_cast<rlim_t>(INT_MAX) + 1);
    size_t free = 0;
    for (rlim_t fd = limit; fd > 0 && free < upto; --fd)
        free += ::fcntl(static_cast<int>(fd - 1), F_GETFD) == -1 && errno == EBADF;
    return free;
}

SizeStatus getfilesize(const std::string& path, uint32_t& size, FileState* state, HostFile* keep) {
    struct stat st;
    int fd = openregular(path, st);
    if (fd < 0)
        return SizeStatus::cannotopen;
    if (state)
        *state = stateof(st);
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
    if (!dir && errno == ENOMEM)
        throw std::bad_alloc();  // no memory for the listing: the run is out of it, the folder is not unreadable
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
    return true;
}

bool isregularfile(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

FileId streamid(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return FileId();
    return idof(st);
}

}  // namespace

FileId getstdoutid() { return heldstdoutid().exists ? heldstdoutid() : streamid(STDOUT_FILENO); }

FileId getstderrid() { return streamid(STDERR_FILENO); }

bool stderrisimagelike() { return isimagelike(STDERR_FILENO); }

bool stdoutisimagelike() { return isimagelike(STDOUT_FILENO); }

bool stdoutispipe() {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool stderristerminal() {
    // a terminal that says it takes no control sequences (Emacs' shell
    // buffer) gets no progress line
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) == 1 && !(term && std::string(term) == "dumb");
}

unsigned stderrcolumns() {
#ifdef TIOCGWINSZ
    struct winsize size = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
#endif
    return 0;
}

std::FILE* newlinesfile() {
    if (std::FILE* file = std::tmpfile())
        return file;
#ifdef __linux__
    // no temporary folder to write in (a read-only /tmp): a file in memory
    const int fd = ::memfd_create("mkfatimg-lines", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, "w+");
    if (!file)
        ::close(fd);
    return file;
#else
    return nullptr;
#endif
}

bool HostFile::isimagelike() const { return isopen() && ::isimagelike(static_cast<int>(handle_)); }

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

HostFile HostFile::openread(const std::string& path, FileState& state) {
    struct stat st;
    HostFile file(openregular(path, st), path);
    if (file.isopen())
        state = stateof(st);
    return file;
}

bool HostFile::state(FileState& now) const {
    struct stat st;
    if (!isopen() || ::fstat(static_cast<int>(handle_), &st) != 0)
        return false;
    now = stateof(st);
    return true;
}

namespace {

// An exclusive lock on the whole file, without waiting: flock, and a
// record lock over the whole file as well, the kind QEMU and other
// programs put on the images they use (an open file description lock,
// where the host has those). A file system that keeps no record locks
// leaves the flock alone to count.
bool lockwhole(int fd) {
#ifdef LOCK_EX
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
#endif
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long
#ifdef F_OFD_SETLK
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno == EAGAIN || errno == EACCES)
        return false;
    // EINVAL: a kernel without them; the process's own record lock then
#endif
    return ::fcntl(fd, F_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

// The lock a replacement holds from its creation to its commit, so that a
// later run tells a live one from one left by a killed run. `wait`: for a
// new file, which a sweep of stale ones may hold for a moment.
bool lockreplacement(int fd, bool wait) {
#ifdef LOCK_EX
    int done;
    while ((done = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return done == 0;
#else
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int done;
    while ((done = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    return done == 0;
#endif
}

// The file that `target` names once every symbolic link on the way is
// followed, so that a replacement goes where the old file lives; a name
// that does not exist yet stays as it is.
std::filesystem::path resolvedtarget(const std::string& target);
void removestale(const std::string& target);

}  // namespace

HostFile HostFile::openupdate(const std::string& path) {
    if (!hostseam::openable(path) || hostseam::injected(HostOp::open))
        return HostFile(-1, path);
    HostFile file(openfd(path, O_RDWR), path);
    struct stat st;
    if (file.isopen() && ::fstat(static_cast<int>(file.handle_), &st) == 0 && S_ISREG(st.st_mode))
        removestale(resolvedtarget(path).string());
    return file;
}

namespace {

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

}  // namespace

bool samefile(const std::string& a, const std::string& b) {
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos)
        return false;
    const FileId ida = getfileid(a);
    const FileId idb = getfileid(b);
    if (ida.exists || idb.exists)
        return ida == idb;
    // neither exists yet: where each would be made, as `createreplacement` finds it
    const std::filesystem::path placea = resolvedtarget(a);
    const std::filesystem::path placeb = resolvedtarget(b);
    if (placea.filename() != placeb.filename())
        return false;
    const FileId foldera = getfileid(directoryof(placea.string()));
    return foldera.exists ? foldera == getfileid(directoryof(placeb.string())) : placea == placeb;
}

namespace {

// The hidden name beside the target that a replacement goes by until it
// takes the target's place.
std::string hiddenname(const std::string& target, unsigned n) {
    return directoryof(target) + "/" +
           replacementname(std::filesystem::path(target).filename().string(), static_cast<uint64_t>(::getpid()), n);
}

// Removes the replacements of `target` that runs killed before their
// commit left behind: files of exactly the names runs give them, with no
// other link, that no live run holds locked.
void removestale(const std::string& target) {
    const std::string dir = directoryof(target);
    const std::string base = std::filesystem::path(target).filename().string();
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    while (const struct dirent* found = ::readdir(listing)) {
        if (!isreplacementname(found->d_name, base))
            continue;
        const std::string path = dir + "/" + found->d_name;
#ifdef LOCK_EX
        const int fd = openfd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
#else
        const int fd = openfd(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW);  // a record lock needs write access
#endif
        if (fd < 0)
            continue;
        struct stat held, named;
        // still the file opened when the lock is had, not one made since
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 && lockreplacement(fd, false) &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(listing);
}

NamedReplacements<char> namedreplacements;

// The signals that end a run, each caught once a replacement is made.
constexpr int endingsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// What a caught signal does: end the run at once (`signalsact`), or, while
// they are held, wait; the state then holds the first that came.
constexpr int signalsact = 0;
constexpr int signalsheld = -1;
std::atomic<int> signalstate{signalsact};
static_assert(std::atomic<int>::is_always_lock_free);

// An interrupted or terminated run takes its replacements' names with it,
// then ends as the signal's default action would have it.
void endbysignal(int signal) {
    namedreplacements.removeall([](const char* name) { ::unlink(name); });
    struct sigaction act = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(signal, &act, nullptr);
    ::raise(signal);  // in a handler it comes once the handler returns
}

extern "C" void removereplacement(int signal) {
    // on whichever thread it lands: held, it is noted for the release
    int state = signalstate.load();
    while (state == signalsheld && !signalstate.compare_exchange_weak(state, signal)) {
    }
    if (state == signalsact)
        endbysignal(signal);
}

void catchsignals() {
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    for (int signal : endingsignals) {
        struct sigaction old;
        if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;  // ignored (nohup): the run goes on as before
        struct sigaction act = {};
        act.sa_handler = removereplacement;
        act.sa_flags = SA_RESTART;  // a held one returns to the call it came in
        sigemptyset(&act.sa_mask);
        for (int other : endingsignals)
            sigaddset(&act.sa_mask, other);
        ::sigaction(signal, &act, nullptr);
    }
}

}  // namespace

void holdsignals() {
    catchsignals();
    signalstate.store(signalsheld);
}

void releasesignals() {
    const int held = signalstate.exchange(signalsact);
    if (held > 0)  // a signal's number
        endbysignal(held);
}

HostFile HostFile::createreplacement(const std::string& target) {
    if (!hostseam::openable(target) || hostseam::injected(HostOp::open))
        return HostFile(-1, target);
    const std::filesystem::path resolved = resolvedtarget(target);
    mode_t mode = newfilemode();
    struct stat st;
    const bool replaces = ::stat(resolved.c_str(), &st) == 0;
    if (replaces) {
        if (!S_ISREG(st.st_mode))
            return HostFile(-1, target);  // a device or FIFO is written in place or not at all
        mode = st.st_mode & 0777;         // the old file's access, without set-id bits
    } else if (errno != ENOENT) {
        return HostFile(-1, target);  // a name no file can take, a loop of links: nothing to resolve
    }
    auto pending = std::make_unique<Pending>();
    pending->target = resolved.string();
    removestale(pending->target);
    catchsignals();
    // a file system that keeps no locks leaves the replacement unlocked:
    // no later run can tell whether it is stale then, and none removes it
    int fd = posixhost::openunnamed(directoryof(pending->target), mode);
    if (fd >= 0)
        (void)lockreplacement(fd, true);
    for (unsigned n = 0; fd < 0 && n < replacementcounts; ++n) {
        // without unnamed files: a hidden name beside the target from the
        // start, removed on every way out but a kill, and after a kill by
        // the next run for the same target
        // the handler never sees a name whose buffer is being replaced, nor
        // one that a file of another run holds
        namedreplacements.remove(pending->tempname.c_str());
        pending->tempname = hiddenname(pending->target, n);
        namedreplacements.add(pending->tempname.c_str());
        fd = keepfromchildren(::open(pending->tempname.c_str(), O_RDWR | O_CREAT | O_EXCL | cloexec, mode));
        if (fd < 0) {
            namedreplacements.remove(pending->tempname.c_str());
            if (errno != EEXIST)
                break;
            continue;
        }
        (void)lockreplacement(fd, true);
        // another run's sweep may have removed it before the lock
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::lstat(pending->tempname.c_str(), &named) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev)
            break;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        namedreplacements.remove(pending->tempname.c_str());
        return HostFile(-1, target);
    }
    // the old file's owner and group where the process may give them
    // (root may; a member of its group may keep the group)
    if (replaces && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(fd, mode) != 0) {
        if (!pending->tempname.empty())
            ::unlink(pending->tempname.c_str());
        namedreplacements.remove(pending->tempname.c_str());
        ::close(fd);
        return HostFile(-1, target);
    }
    HostFile file(fd, target);
    file.pending_ = std::move(pending);
    if (!posixhost::findsholes())
        file.trackwrites();
    return file;
}

bool HostFile::lockexclusive() { return isopen() && lockwhole(static_cast<int>(handle_)); }

bool HostFile::devicelength(uint64_t& len) const {
    struct stat st;
    if (!isopen() || ::fstat(static_cast<int>(handle_), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // a disk's end is its length; a host that tells none (0) leaves it unknown
    const off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
    if (end <= 0)
        return false;
    len = static_cast<uint64_t>(end);
    return true;
}

bool HostFile::devicesectorbytes(uint32_t& bytes) const {
    struct stat st;
    if (!isopen() || ::fstat(static_cast<int>(handle_), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
        return false;
    const int fd = static_cast<int>(handle_);
#if defined(BLKSSZGET)
    int size = 0;
    const bool known = ::ioctl(fd, BLKSSZGET, &size) == 0;
#elif defined(DIOCGSECTORSIZE)
    u_int size = 0;
    const bool known = ::ioctl(fd, DIOCGSECTORSIZE, &size) == 0;
#elif defined(DKIOCGETBLOCKSIZE)
    uint32_t size = 0;
    const bool known = ::ioctl(fd, DKIOCGETBLOCKSIZE, &size) == 0;
#else
    int size = 0;
    const bool known = false;
    (void)fd;
#endif
    if (!known || size <= 0)
        return false;
    bytes = static_cast<uint32_t>(size);
    return true;
}

bool HostFile::commit() {
    if (!pending_)
        return isopen() && flushdevice(static_cast<int>(handle_));  // written in place: where it belongs
    if (!isopen() || hostseam::injected(HostOp::close))
        return false;
    const std::string& target = pending_->target;
    // an unnamed file gets a name beside the target first, locked already
    for (unsigned n = 0; pending_->tempname.empty() && n < replacementcounts; ++n) {
        pending_->tempname = hiddenname(target, n);
        namedreplacements.add(pending_->tempname.c_str());  // before the name exists: a signal removes it
        if (posixhost::linkunnamed(static_cast<int>(handle_), pending_->tempname))
            break;
        const int error = errno;
        namedreplacements.remove(pending_->tempname.c_str());
        pending_->tempname.clear();
        if (error != EEXIST)
            return false;
    }
    if (pending_->tempname.empty())
        return false;
    // closed first: a file whose close fails never takes the target's place;
    // a second descriptor keeps the lock until the rename
    const int lockholder = ::dup(static_cast<int>(handle_));
    const bool closed = closehandle();
    handle_ = -1;
    const bool renamed = closed && lockholder >= 0 && !hostseam::injected(HostOp::close) &&
                         ::rename(pending_->tempname.c_str(), target.c_str()) == 0;
    if (renamed) {
        namedreplacements.remove(pending_->tempname.c_str());
        pending_.reset();
    }
    if (lockholder >= 0)
        ::close(lockholder);
    return renamed;  // else the hidden name goes with `discard`
}

void HostFile::discard() {
    if (pending_ && !pending_->tempname.empty()) {
        ::unlink(pending_->tempname.c_str());
        namedreplacements.remove(pending_->tempname.c_str());
    }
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

bool HostFile::kernelcopy(HostFile& src, uint64_t srcpos, HostFile& dst, uint64_t dstpos, uint64_t n,
                          uint64_t& done) {
    return posixhost::kernelcopy(static_cast<int>(src.handle_), srcpos, static_cast<int>(dst.handle_), dstpos, n,
                                 done);
}
