// Linked into the test build of the tool only: reads a host fault from
// MKFATIMG_FAULT ("open:N", "read:N", "shortread:N", "write:N", "seek:N" or
// "close:N") before main runs, so that run-level tests can make the Nth
// operation fail. "hold:KIND:N:PATH" makes it wait until PATH exists instead.
#include "host/host.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct FaultFromEnvironment {
    FaultFromEnvironment() {
        const char* setting = std::getenv("MKFATIMG_FAULT");
        if (!setting)
            return;
        HostFault fault;
        if (std::strncmp(setting, "hold:", 5) == 0) {
            setting += 5;
            const char* path = std::strchr(setting, ':') ? std::strchr(std::strchr(setting, ':') + 1, ':') : nullptr;
            if (!path)
                return;
            fault.holduntil = path + 1;
        }
        const char* colon = std::strchr(setting, ':');
        if (!colon)
            return;
        const std::string kind(setting, colon);
        fault.nth = std::strtoul(colon + 1, nullptr, 10);
        if (kind == "open") {
            fault.op = HostOp::open;
        } else if (kind == "read" || kind == "shortread") {
            fault.op = HostOp::read;
            fault.shortread = kind == "shortread";
        } else if (kind == "write") {
            fault.op = HostOp::write;
        } else if (kind == "seek") {
            fault.op = HostOp::seek;
        } else if (kind == "close") {
            fault.op = HostOp::close;
        } else {
            return;
        }
        sethostfault(fault);
    }
} faultfromenvironment;

}  // namespace
