#include "tree/upcase.h"

#include "tree/longname.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What unicode-data installs; the committed table must say what it says.
const char unicodedata[] = "/usr/share/unicode/UnicodeData.txt";

TEST(Upcase, EveryUnitMapsAsUnicodeDataSays) {
    std::ifstream in(unicodedata);
    ASSERT_TRUE(in.is_open()) << unicodedata << " (Debian's unicode-data package)";
    std::vector<char16_t> want(0x10000);
    for (size_t u = 0; u < want.size(); ++u)
        want[u] = static_cast<char16_t>(u);
    size_t mapped = 0;
    for (std::string line; std::getline(in, line);) {
        // code point; name; ...; field 12, the simple upper-case mapping
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ';');)
            fields.push_back(field);
        ASSERT_GE(fields.size(), 13u) << line;
        const unsigned long cp = std::stoul(fields[0], nullptr, 16);
        if (fields[12].empty() || cp > 0xFFFF)
            continue;
        const unsigned long upper = std::stoul(fields[12], nullptr, 16);
        if (upper > 0xFFFF)
            continue;  // compared a unit at a time, it stays
        want[cp] = static_cast<char16_t>(upper);
        ++mapped;
    }
    EXPECT_GT(mapped, 1000u);  // the whole file was read
    size_t wrong = 0;
    for (size_t u = 0; u < want.size(); ++u) {
        const char16_t got = upcaseunit(static_cast<char16_t>(u));
        if (got != want[u] && ++wrong < 10)
            ADD_FAILURE() << std::hex << "U+" << u << " gives U+" << got << ", not U+" << want[u];
    }
    EXPECT_EQ(wrong, 0u) << "regenerate upcase_table.h with upcase_table.py";
}

TEST(Upcase, NamesOfManyScriptsMeetTheirCapitals) {
    const struct {
        std::u16string a, b;
        bool same;
    } cases[] = {
        {u"\u0491", u"\u0490", true},                  // Ukrainian ґ Ґ
        {u"\u0561\u0562", u"\u0531\u0532", true},      // Armenian աբ ԱԲ
        {u"\u1EA1", u"\u1EA0", true},                  // Vietnamese ạ Ạ
        {u"\u01C6", u"\u01C4", true},                  // ǆ Ǆ
        {u"\u01C5", u"\u01C4", true},                  // the title-case ǅ too
        {u"\uFF41.txt", u"\uFF21.TXT", true},          // fullwidth ａ Ａ
        {u"\u10D0", u"\u1C90", true},                  // Georgian ა Ა
        {u"\u13F8", u"\u13F0", true},                  // Cherokee ᏸ Ᏸ
        {u"\u2C30", u"\u2C00", true},                  // Glagolitic ⰰ Ⰰ
        {u"\u03C2", u"\u03A3", true},                  // final sigma, sigma's capital
        {u"\u0131", u"I", true},                       // dotless i has the capital I
        {u"\u00DF", u"\u1E9E", false},                 // ß has no simple capital
        {u"\u00DF", u"SS", false},
        {u"i", u"\u0130", false},                      // İ is no capital of i
        {u"\uFB00", u"FF", false},                     // the ligature ﬀ
        {u"\U00010428", u"\U00010400", false},         // Deseret, beyond the plane
        {u"\u0430", u"a", false},                      // Cyrillic а is no Latin a
        {u"\u1EA1", u"A", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(foldname(c.a) == foldname(c.b), c.same) << std::string(c.a.begin(), c.a.end());
}

}  // namespace
