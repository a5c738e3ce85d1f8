#include "record/dirent.h"

namespace {

// One flag for every byte value, so that a name is scanned without a search
// per byte.
struct ShortCharTable {
    bool allowed[256] = {};
    constexpr ShortCharTable() {
        for (int c = 0; c < 256; ++c)
            allowed[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
        for (const char* p = "$'%-_@~`!(){}^#&"; *p; ++p)
            allowed[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr ShortCharTable shortchars;

}  // namespace

bool isshortchar(unsigned char c) { return shortchars.allowed[c]; }
