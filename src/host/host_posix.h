// What the POSIX backend takes from the system it runs on beyond POSIX:
// host_linux.cpp gives these with Linux's own calls, host_portable.cpp
// gives what any POSIX system can.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace posixhost {

/// A new file in directory `dir` that has no name yet, so that nothing is
/// left behind even when the run is killed; -1 where the host has none.
int openunnamed(const std::string& dir, mode_t mode);
/// Gives the file from `openunnamed` the name `name`; false, with errno
/// set, if it cannot.
bool linkunnamed(int fd, const std::string& name);
/// True where `finddata` tells holes apart.
bool findsholes();
/// The next stretch of data at or after `from`: 1 when one is found, 0
/// when only holes are left, -1 when the host cannot tell.
int finddata(int fd, uint64_t from, uint64_t& begin, uint64_t& end);
/// Allocates the blocks of [pos, pos + n) without changing the file's
/// length; nothing where the host cannot.
void allocate(int fd, uint64_t pos, uint64_t n);
/// Copies in the kernel what it will of the n bytes of `in` from srcpos to
/// `out` at byte dstpos, counting them in `done`; false when the source
/// ended before them. Nothing where the kernel would read much of `out`
/// back first, which read and write avoid.
bool kernelcopy(int in, uint64_t srcpos, int out, uint64_t dstpos, uint64_t n, uint64_t& done);

}  // namespace posixhost
