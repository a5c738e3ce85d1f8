#include "tree/shortname.h"

#include <cstring>

namespace {

// Stores the kept bytes of src[begin, end) into out[0, room), upper-cased;
// returns how many were stored.
size_t scanpart(uint8_t* out, size_t room, const std::string& src, size_t begin, size_t end) {
    size_t stored = 0;
    for (size_t i = begin; i < end && stored < room; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (!isshortchar(c))
            continue;  // dropped, not replaced
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        out[stored++] = c;
    }
    return stored;
}

}  // namespace

bool toshort(uint8_t* shortname, const std::string& name) {
    std::memset(shortname, ' ', 11);
    // only the first dot splits base and extension; later dots are dropped
    const size_t dot = name.find('.');
    const size_t baseend = dot == std::string::npos ? name.size() : dot;
    if (scanpart(shortname, 8, name, 0, baseend) == 0) {
        std::memset(shortname, ' ', 11);
        return false;
    }
    if (dot != std::string::npos)
        scanpart(shortname + 8, 3, name, dot + 1, name.size());
    shortname[0] = storedfirstbyte(shortname[0]);
    return true;
}
