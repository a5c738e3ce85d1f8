// For death tests: a child process in which no new thread may start.
#pragma once

#ifndef _WIN32
#include <cstdlib>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

/// Caps the process at one thread and tells whether a new one is now
/// refused. Root may start any number, so root first becomes user 65534,
/// whom the cap binds; a child that cannot exits with status 2. The caller
/// leaves with _exit: the leak check at exit would start a thread of its own.
inline bool capthreads() {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        std::exit(2);
    struct rlimit one;
    one.rlim_cur = one.rlim_max = 1;
    ::setrlimit(RLIMIT_NPROC, &one);
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return true;
    }
    return false;
}
#endif
