/*
 * Pins down the 8.3 conversion: a table runs toshort over whole names, checking its result, all 11
 * bytes and the byte after them, and a second test checks isshortchar byte by byte.
 */
#include "tree/shortname.h"

#include "testutil.h"

namespace {

TEST(ToShort, MakesEightDotThreeNames) {
    const struct {
        // A std::string, not a pointer, so that the last case can carry a NUL inside its five
        // bytes.
        std::string in;
        // Base in the first 8 characters, extension in the last 3: "verylongname.text" gives
        // VERYLONG and TEX.
        const char* name;
        bool ok;
    } cases[] = {
        {"readme.txt", "README  TXT", true},
        {"kernel", "KERNEL     ", true},
        {"verylongname.text", "VERYLONGTEX", true},
        {"archive.tar.gz", "ARCHIVE TAR", true},
        {"abc.", "ABC        ", true},
        {"x.+++", "X          ", true},
        {"boot/ipl.bin", "BOOTIPL BIN", true},
        {"dir.d/file.txt", "DIR     DFI", true},
        {"Ab-1_(x)z", "AB-1_(X)   ", true},
        {"a b+c.d e", "ABC     DE ", true},
        {"$'%-_@~`", "$'%-_@~`   ", true},
        {"!(){}^#&", "!(){}^#&   ", true},
        {"caf\xE9.txt", "CAF\xE9    TXT", true},  // high bytes kept as they are
        {"\xE5xy", "\x05XY        ", true},       // 0xE5 would read as a free entry
        {"a\xE5", "A\xE5         ", true},        // only the first byte is special
        {".profile", "           ", false},
        {"..", "           ", false},
        {"+++.txt", "           ", false},
        {"", "           ", false},
        {"a:b;c=d,e[f]g<h>i*j?k|l\"m", "ABCDEFGH   ", true},
        {std::string("a\0b\tc", 5), "ABC        ", true},
    };
    for (const auto& c : cases) {
        uint8_t out[12];
        // 0x7F is neither padding nor a short-name character, so a write past the 11 bytes would
        // show.
        out[11] = 0x7F;  // must stay untouched
        EXPECT_EQ(toshort(out, c.in), c.ok) << c.in;
        EXPECT_EQ(name11(out), c.name) << c.in;
        EXPECT_EQ(out[11], 0x7F) << c.in;
    }
}

TEST(IsShortChar, AcceptsTheShortNameSetOnly) {
    for (unsigned char c : std::string("AZaz09$'%-_@~`!(){}^#&\x80\xE5\xFF"))
        EXPECT_TRUE(isshortchar(c)) << int(c);
    for (unsigned char c : std::string(" ./\\:\"+,;=[]<>*?|\t\x01\x1F\x7F"))
        EXPECT_FALSE(isshortchar(c)) << int(c);
    // Checked apart, since a string built from a literal ends at its first NUL.
    EXPECT_FALSE(isshortchar(0));
}

}  // namespace
