// The POSIX backend with nothing beyond POSIX: replacements under a hidden
// name, no hole search (writes are counted instead), copies through a
// buffer.
#include "host/host.h"
#include "host/host_posix.h"

#include <cerrno>

int posixhost::openunnamed(const std::string&, mode_t) { return -1; }

bool posixhost::linkunnamed(int, const std::string&) {
    errno = ENOTSUP;
    return false;
}

bool posixhost::findsholes() { return false; }

int posixhost::finddata(int, uint64_t, uint64_t&, uint64_t&) { return -1; }

void posixhost::allocate(int, uint64_t, uint64_t) {}

bool posixhost::kernelcopy(int, uint64_t, int, uint64_t, uint64_t, uint64_t&) { return true; }
