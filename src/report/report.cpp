/*
 * Prints formatted report lines, first retiring the status line held in one shared slot.
 */
#include "report/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

StatusLine shownline;

}  // namespace

void setstatusline(StatusLine line) { shownline = line; }

void reportline(const char* format, ...) {
    if (const StatusLine line = shownline; line.clearforgood != nullptr) {
        // Emptied before the call, so a reportline inside clearforgood does not recurse.
        shownline = StatusLine{};
        line.clearforgood(line.owner);
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
