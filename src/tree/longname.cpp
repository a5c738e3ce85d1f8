/*
 * Turns a host name into what a directory stores for it: UTF-16 units, an 8.3 alias and long-name
 * records. Naming validates through toutf16 first, compares names through foldname, and then
 * either keeps a plain 8.3 name as it is or goes from makebasis to applytail until an alias is
 * free. The checksum covers the final alias, so it has to be computed after any tail is applied
 * and then handed to makelongentries. The functions keep no state between calls; which aliases are
 * taken is the caller's knowledge.
 */
#include "tree/longname.h"

#include "text/utf8.h"
#include "tree/shortname.h"
#include "tree/upcase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// At 13 units a record, 255 units need 20 records, so an ordinal never reaches the 0x40 bit that
// marks the last one.
constexpr size_t maxunits = 255;
constexpr size_t unitsperentry = longnameunits;

bool isforbidden(char16_t u) {
    switch (u) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
    // 0xFFFF fills a long name's records after its end, so a reader ends
    // the name there; 0xFFFE, like it, is no character at all
    case 0xFFFE: case 0xFFFF:
        return true;
    default:
        return u < 0x20;
    }
}

bool ishighsurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool islowsurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes n units as UTF-16LE.
void putunits(uint8_t* out, const uint16_t* units, size_t n) {
    // The bytes are split by shifting, low byte first, so the result does not depend on the host's
    // byte order.
    for (size_t k = 0; k < n; ++k) {
        out[2 * k] = static_cast<uint8_t>(units[k]);
        out[2 * k + 1] = static_cast<uint8_t>(units[k] >> 8);
    }
}

}  // namespace

NameStatus toutf16(const std::string& utf8, std::u16string& name) {
    if (!utf8to16(utf8, name))
        return NameStatus::badutf8;
    // The checks run in order and the first match decides. The empty name has to be caught before
    // name.back() is reached, which is undefined on an empty string.
    NameStatus status = NameStatus::ok;
    if (name.empty() || name == u"." || name == u"..")
        status = NameStatus::reserved;
    else if (name.size() > maxunits)
        status = NameStatus::toolong;
    else if (std::any_of(name.begin(), name.end(), isforbidden))
        status = NameStatus::badchar;
    // readers drop a last period or space, so the stored name would differ
    else if (name.back() == '.' || name.back() == ' ')
        status = NameStatus::badend;
    if (status != NameStatus::ok)
        name.clear();
    return status;
}

const char* namestatustext(NameStatus status) {
    switch (status) {
    case NameStatus::ok:
        return "a valid name";
    case NameStatus::badutf8:
        return "not UTF-8";
    case NameStatus::toolong:
        return "longer than 255 characters";
    case NameStatus::badchar:
        return "a character long names may not hold";
    case NameStatus::badend:
        return "ends in a dot or a blank";
    case NameStatus::reserved:
        return "reserved name";
    }
    return "";
}

bool isplainshortname(const std::string& name, uint8_t shortname[11]) {
    const size_t dot = name.find('.');
    // Without a dot, find gives npos and the minimum is the whole length. "A.B.C" passes the
    // length test with a base of 1 and an extension of 3, and is refused by the loop below.
    const size_t baselen = std::min(dot, name.size());
    const size_t extlen = dot == std::string::npos ? 0 : name.size() - dot - 1;
    if (baselen < 1 || baselen > 8 || (dot != std::string::npos && (extlen < 1 || extlen > 3)))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // a second dot fails here too; bytes from 0x80 up need a long name
        if (i != dot && (c >= 0x80 || !isshortchar(c) || (c >= 'a' && c <= 'z')))
            return false;
    }
    std::memset(shortname, ' ', 11);
    std::memcpy(shortname, name.data(), baselen);
    // The extension starts at byte 8 however short the base is: "READ.ME" becomes "READ", four
    // spaces, "ME" and one space.
    if (extlen)
        std::memcpy(shortname + 8, name.data() + dot + 1, extlen);
    // no DDEM to store as RDDEM: every byte here is ASCII
    return true;
}

ShortBasis makebasis(std::u16string_view name) {
    ShortBasis basis;
    std::memset(basis.name, ' ', 11);
    bool lossy = false;
    std::string conv;  // the name in short-name bytes and periods, spaces gone
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t u = name[i];
        if (u == ' ') {
            lossy = true;
            continue;
        }
        // Only ASCII letters are raised here, and the change of case does not count as lossy:
        // "readme.txt" gives README.TXT and needs no tail.
        if (u >= 'a' && u <= 'z')
            u -= 0x20;
        if (u == '.' || (u < 0x80 && isshortchar(static_cast<unsigned char>(u)))) {
            conv += static_cast<char>(u);
            continue;
        }
        conv += '_';
        lossy = true;
        // a surrogate pair is one character and gives one '_'
        if (ishighsurrogate(u) && i + 1 < name.size() && islowsurrogate(name[i + 1]))
            ++i;
    }
    // When only periods are left, or nothing, the search gives npos; clamping it to the size makes
    // the erase below empty the string.
    const size_t lead = std::min(conv.find_first_not_of('.'), conv.size());
    if (lead > 0)
        lossy = true;
    conv.erase(0, lead);
    // the base stops at the first period, the extension starts after the last
    std::string base = conv.substr(0, std::min<size_t>(conv.find('.'), 8));
    const size_t lastdot = conv.rfind('.');
    const std::string ext = lastdot == std::string::npos ? "" : conv.substr(lastdot + 1, 3);
    if (base.empty())
        base = "_";
    std::memcpy(basis.name, base.data(), base.size());
    std::memcpy(basis.name + 8, ext.data(), ext.size());
    const std::string fitted = ext.empty() ? base : base + "." + ext;
    // The comparison catches a cut base, a cut extension and extra periods: "a.tar.gz" fits as
    // "A.GZ" but converts to "A.TAR.GZ", so it needs a tail.
    basis.needstail = lossy || fitted != conv;
    return basis;
}

void applytail(uint8_t name[11], const uint8_t basis[11], unsigned n) {
    uint8_t from[11];
    // The copy is taken before anything is written, since name and basis may be the same array and
    // the memset would wipe the base.
    std::memcpy(from, basis, 11);
    char tail[16];
    // For the base LONGNAME and n = 12 the tail "~12" takes 3 places, so 5 characters are kept and
    // the result is LONGN~12.
    const size_t taillen = static_cast<size_t>(std::snprintf(tail, sizeof tail, "~%u", n));
    size_t keep = 0;
    while (keep < 8 && from[keep] != ' ')
        ++keep;
    // n stays below 10^6, so the tail takes 2 to 7 places; a longer one is cut
    keep = std::min(keep, 8 - std::min<size_t>(taillen, 8));
    std::memset(name, ' ', 8);
    std::memcpy(name, from, keep);
    std::memcpy(name + keep, tail, std::min<size_t>(taillen, 8));
    std::memcpy(name + 8, from + 8, 3);
}

uint8_t shortchecksum(const uint8_t shortname[11]) {
    uint8_t sum = 0;
    // Each step rotates the sum right by one bit and adds the next byte modulo 256: 0x41 rotates
    // to 0xA0, and adding 0x42 gives 0xE2.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + shortname[i]);
    return sum;
}

// Rounds up: 13 units take one record, 14 take two, and an empty name none.
size_t longentrycount(std::u16string_view name) { return (name.size() + unitsperentry - 1) / unitsperentry; }

void makelongentries(std::u16string_view name, uint8_t checksum, LdirEnt* out) {
    const size_t count = longentrycount(name);
    for (size_t k = 0; k < count; ++k) {
        const size_t ord = count - k;
        uint16_t units[unitsperentry];
        for (size_t j = 0; j < unitsperentry; ++j) {
            // A name of 15 units makes two records. The first written has ordinal 2 and starts at
            // unit 13: it holds units 13 and 14, then 0x0000, then ten times 0xFFFF.
            const size_t at = (ord - 1) * unitsperentry + j;
            units[j] = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
        }
        LdirEnt& e = out[k];
        e.LDIR_Ord = static_cast<uint8_t>(ord | (k == 0 ? LAST_LONG_ENTRY : 0));
        e.LDIR_Attr = ATTR_LONG_NAME;
        e.LDIR_Type = 0;
        e.LDIR_Chksum = checksum;
        e.LDIR_FstClusLO = 0;
        // The 13 units are split 5, 6 and 2 because the attribute, checksum and cluster fields lie
        // between the three name parts.
        putunits(e.LDIR_Name1, units, 5);
        putunits(e.LDIR_Name2, units + 5, 6);
        putunits(e.LDIR_Name3, units + 11, 2);
    }
}

std::u16string foldname(std::u16string_view name) {
    std::u16string key(name);
    // Each unit maps to exactly one unit, so the key keeps the name's length and surrogates are
    // passed through the mapping singly.
    std::transform(key.begin(), key.end(), key.begin(), upcaseunit);
    return key;
}
