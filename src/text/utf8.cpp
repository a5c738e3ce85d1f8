#include "text/utf8.h"

namespace {

// Reads the code point that starts at s[i] and moves i past it; false for
// a truncated or over-long sequence, a surrogate or a value above 0x10FFFF.
bool decodeone(const std::string& s, size_t& i, char32_t& cp) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t least;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    if (s.size() - i < len)
        return false;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return false;
        cp = cp << 6 | (c & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += len;
    return true;
}

}  // namespace

bool utf8to16(const std::string& utf8, std::u16string& units) {
    units.clear();
    units.reserve(utf8.size());  // never more units than bytes
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        if (!decodeone(utf8, i, cp)) {
            units.clear();
            return false;
        }
        if (cp < 0x10000) {
            units += static_cast<char16_t>(cp);
        } else {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return true;
}
