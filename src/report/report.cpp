#include "report/report.h"

#include <cstdarg>
#include <cstdio>

namespace {

StatusLine* shownline = nullptr;

}  // namespace

void setstatusline(StatusLine* line) { shownline = line; }

void reportline(const char* format, ...) {
    if (StatusLine* line = shownline) {
        shownline = nullptr;
        line->clearforgood();
    }
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
