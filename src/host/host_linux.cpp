// The Linux parts of the POSIX backend: unnamed files (O_TMPFILE, named by
// linkat at the end), hole search (SEEK_DATA, SEEK_HOLE) and the kernel's
// copy between files (copy_file_range) and blocks allocated ahead
// (fallocate).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "host/host_internal.h"
#include "host/host_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "file offsets of 64 bits");

int posixhost::openunnamed(const std::string& dir, mode_t mode) {
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

bool posixhost::linkunnamed(int fd, const std::string& name) {
    // through /proc, which needs no privilege; else by the descriptor itself
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
           ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

bool posixhost::findsholes() { return true; }

int posixhost::finddata(int fd, uint64_t from, uint64_t& begin, uint64_t& end) {
    off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO ? 0 : -1;  // ENXIO: only holes from here to the end
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    begin = static_cast<uint64_t>(data);
    end = hole < 0 ? UINT64_MAX : static_cast<uint64_t>(hole);
    return 1;
}

void posixhost::allocate(int fd, uint64_t pos, uint64_t n) {
    // the blocks come as unwritten extents, which read zero and are no
    // data to SEEK_DATA; a refusal (a file system without it) changes nothing
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(n));
}

namespace {

// True where the kernel's copy would read the destination back from the
// disk. It moves the source a page at a time, so where the source's pages
// fall across the destination's, every page of the destination is written
// in part, and one that holds data and is not in memory is read first, page
// by page: an image written in place, whose clusters lie wherever the FATs'
// size puts them. Read and write, in pieces that end on the destination's
// pages, read back only the first and the last.
bool readsback(int out, uint64_t dstpos, uint64_t n) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    if (dstpos % page == 0)
        return false;
    // past the first page, which holds bytes of what lies before the copy
    const uint64_t from = dstpos - dstpos % page + page;
    if (from >= dstpos + n)
        return false;
    const off_t data = ::lseek(out, static_cast<off_t>(from), SEEK_DATA);
    return data >= 0 && static_cast<uint64_t>(data) < dstpos + n;
}

}  // namespace

bool posixhost::kernelcopy(int in, int out, uint64_t dstpos, uint64_t n, uint64_t& done) {
    if (done == 0 && readsback(out, dstpos, n))
        return true;  // none of it: read and write do better
    // any refusal (other file systems, special files) leaves the rest to
    // read and write
    while (done < n) {
        off_t inpos = static_cast<off_t>(done);
        off_t outpos = static_cast<off_t>(dstpos + done);
        size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, hostcopychunk));
        ssize_t moved = ::copy_file_range(in, &inpos, out, &outpos, want, 0);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved == 0)
            return false;
        if (moved < 0)
            break;
        done += static_cast<uint64_t>(moved);
    }
    return true;
}
