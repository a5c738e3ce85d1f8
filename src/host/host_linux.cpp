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

// True where the kernel's copy would write the destination's pages in part
// over data: an image written in place, whose clusters lie wherever the
// FATs' size puts them. The kernel moves the source through a pipe a few
// pages at a time, so where the source's pages fall across the
// destination's, it writes the destination's page at each end of every few
// in part: one not in memory is read from the disk first, one at a time,
// and even in memory the copy takes some 5% longer than read and write in
// pieces that end on the destination's pages, which write only the first
// and the last in part.
bool partpages(int out, uint64_t dstpos, uint64_t n) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    if (dstpos % page == 0)
        return false;
    // past the first page, which holds bytes of what lies before the copy
    const uint64_t from = dstpos - dstpos % page + page;
    const uint64_t to = (dstpos + n) / page * page;
    if (from >= to)
        return false;
    const off_t data = ::lseek(out, static_cast<off_t>(from), SEEK_DATA);
    return data >= 0 && static_cast<uint64_t>(data) < to;
}

}  // namespace

bool posixhost::kernelcopy(int in, uint64_t srcpos, int out, uint64_t dstpos, uint64_t n, uint64_t& done) {
    // none of it: read and write do better, from here to the end
    if (done < n && partpages(out, dstpos + done, n - done))
        return true;
    // any refusal (other file systems, special files) leaves the rest to
    // read and write
    while (done < n) {
        off_t inpos = static_cast<off_t>(srcpos + done);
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
