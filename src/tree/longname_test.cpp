/*
 * Checks the long-name functions against tables of inputs and expected results, from decoding a
 * UTF-8 name to the bytes of its directory records. The record tests chain the functions as a user
 * would: basis, tail, checksum, then records. Output buffers are filled with a marker value or
 * given a spare element where a test must show that something was left untouched. readback decodes
 * records on its own, so the writer is also checked by a round trip and not only against fixed
 * bytes.
 */
#include "tree/longname.h"

#include "testutil.h"

#include <cstring>
#include <vector>

namespace {

// Builds names right at the length limit; n of 0 gives an empty string.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// U+1F600 in UTF-8 and in UTF-16
const std::string emoji = "\xF0\x9F\x98\x80";
// Two units for four UTF-8 bytes, which lets the tests tell limits counted in units from limits
// counted in bytes or characters.
const std::u16string emoji16 = u"\xD83D\xDE00";

// The table also fixes which fault wins when a name has several: length before characters,
// characters before the ending. 127 emoji and "ab" make 254 + 2 = 256 units, one too many.
// Literals such as "\xBF" "b" are split because a hex escape would otherwise take the following b
// as another digit.
TEST(LongNameUtf16, RefusesWhatALongNameCannotBe) {
    const struct {
        std::string in;
        NameStatus status;
    } cases[] = {
        {"\xC0\xAF", NameStatus::badutf8},              // over-long '/'
        {"\xE0\x80\xAF", NameStatus::badutf8},          // over-long '/', 3 bytes
        {"\xF0\x82\x82\xAC", NameStatus::badutf8},      // over-long U+20AC
        {"a\xED\xA0\x80", NameStatus::badutf8},         // U+D800
        {"\xED\xBF\xBF", NameStatus::badutf8},          // U+DFFF
        {"\xF4\x90\x80\x80", NameStatus::badutf8},      // U+110000
        {"\xF5\x80\x80\x80", NameStatus::badutf8},
        {"\xF8\x88\x80\x80\x80", NameStatus::badutf8},  // 5-byte form
        {"\xC3", NameStatus::badutf8},                  // cut short
        {"ab\xE2\x82", NameStatus::badutf8},
        {"\xF0\x9F\x98", NameStatus::badutf8},
        {"\x80x", NameStatus::badutf8},                 // continuation without a lead
        {"\xC3(", NameStatus::badutf8},
        // a lead byte where a continuation byte belongs
        {"\xC3\xC3", NameStatus::badutf8},
        {"\xC3\xFF", NameStatus::badutf8},
        {"\xE2\xC2\xAC", NameStatus::badutf8},
        {"\xEF\xBF\xC0", NameStatus::badutf8},
        {"\xF0\x9F\xE0\x80", NameStatus::badutf8},
        {"\xF0\x9F\x98\xF8", NameStatus::badutf8},
        {"\xFF", NameStatus::badutf8},
        {repeat("a", 256), NameStatus::toolong},
        {repeat(emoji, 128), NameStatus::toolong},      // 2 units each
        {repeat(emoji, 127) + "ab", NameStatus::toolong},
        {"a\"b", NameStatus::badchar},
        {"a*b", NameStatus::badchar},
        {"a/b", NameStatus::badchar},
        {"a:b", NameStatus::badchar},
        {"a<b", NameStatus::badchar},
        {"a>b", NameStatus::badchar},
        {"a?b", NameStatus::badchar},
        {"a\\b", NameStatus::badchar},
        {"a|b", NameStatus::badchar},
        {"\x01", NameStatus::badchar},
        {"a\x1F", NameStatus::badchar},
        {"a\tb", NameStatus::badchar},
        {std::string("a\0b", 3), NameStatus::badchar},
        {"a\xEF\xBF\xBF" "b", NameStatus::badchar},      // U+FFFF, the records' filler
        {"a\xEF\xBF\xBE" "b", NameStatus::badchar},      // U+FFFE, the other noncharacter beside it
        {"\xEF\xBF\xBF", NameStatus::badchar},
        {"name.", NameStatus::badend},                  // readers would drop the period
        {"name ", NameStatus::badend},
        {" ", NameStatus::badend},
        {"...", NameStatus::badend},
        {"a*b.", NameStatus::badchar},                  // the character is named first
        {repeat("a", 300) + "*", NameStatus::toolong},
        {"", NameStatus::reserved},
        {".", NameStatus::reserved},
        {"..", NameStatus::reserved},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that a refusal that forgets to clear its output fails. "ab\xE2\x82"
        // also checks that units decoded before the bad byte are dropped.
        std::u16string name = u"stale";
        EXPECT_EQ(toutf16(c.in, name), c.status) << c.in;
        EXPECT_EQ(name, u"") << c.in;
    }
}

// Covers the edges of what is allowed: leading spaces and periods, 0x7F, the code points on both
// sides of the surrogate range and the highest code point. The characters whose low byte equals a
// forbidden one would be refused if units were compared as bytes.
TEST(LongNameUtf16, DecodesAcceptedNames) {
    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", u"Gr\u00FC\u00DFe.txt"},
        {"kernel.elf", u"kernel.elf"},
        {" lead.x", u" lead.x"},
        {".hidden", u".hidden"},
        {"a+b,c;d=e[f]g a", u"a+b,c;d=e[f]g a"},
        {"a\x7F", u"a\x7F"},
        {"\xC4\xA2\xC4\xAA\xC5\xBC", u"\u0122\u012A\u017C"},  // low bytes of " * |
        {"\xC2\x80", u"\x0080"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", u"\u65E5\u672C.txt"},
        {"\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},  // either side of the surrogates
        {"\xEF\xBF\xBD", u"\uFFFD"},                  // below the two noncharacters
        {"\xF0\x9F\xBF\xBF", u"\xD83F\xDFFF"},          // U+1FFFF: no unit of 0xFFFF
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},          // U+10FFFF
        {emoji + ".png", emoji16 + u".png"},
        {repeat("a", 255), std::u16string(255, u'a')},
    };
    for (const auto& c : cases) {
        std::u16string name;
        EXPECT_EQ(toutf16(c.in, name), NameStatus::ok) << c.in;
        EXPECT_EQ(name, c.out) << c.in;
    }
    std::u16string name;
    // 127 pairs and one letter are exactly 255 units though the input has 509 bytes, so the limit
    // must count units.
    ASSERT_EQ(toutf16(repeat(emoji, 127) + "a", name), NameStatus::ok);
    EXPECT_EQ(name.size(), 255u);
    // Units 252 and 253 are the last pair and 254 is the letter, so nothing was cut or split at
    // the end.
    EXPECT_EQ(name.substr(252), emoji16 + u"a");
}

// Fixes the exact wording, so a change of text in namestatustext has to be made here as well.
TEST(LongNameUtf16, NamesEachRefusal) {
    EXPECT_STREQ(namestatustext(NameStatus::badutf8), "not UTF-8");
    EXPECT_STREQ(namestatustext(NameStatus::toolong), "longer than 255 characters");
    EXPECT_STREQ(namestatustext(NameStatus::badchar), "a character long names may not hold");
    EXPECT_STREQ(namestatustext(NameStatus::badend), "ends in a dot or a blank");
    EXPECT_STREQ(namestatustext(NameStatus::reserved), "reserved name");
}

// The refusals fall at different checks. "A.TOOL" and ".PROFILE" fail on length; "A.B.C" passes
// it, with base 1 and extension 3, and fails only when the character loop meets the second dot.
TEST(LongNamePlain, TellsUpperCaseShortNames) {
    const struct {
        std::string in;
        const char* name;  // nullptr: needs a long name
    } cases[] = {
        {"README.TXT", "README  TXT"},
        {"KERNEL", "KERNEL     "},
        {"ABCDEFGH.ABC", "ABCDEFGHABC"},
        {"A.B", "A       B  "},
        {"$'%-_@~`.!()", "$'%-_@~`!()"},
        {"{}^#&", "{}^#&      "},
        {"readme.txt", nullptr},
        {"README.txt", nullptr},
        {"A.B.C", nullptr},
        {".PROFILE", nullptr},
        {"TOOLONGNAME.TXT", nullptr},
        {"ABCDEFGHI", nullptr},
        {"A.TOOL", nullptr},
        {"A.", nullptr},
        {"A B", nullptr},
        {"A+B", nullptr},
        {"A;B", nullptr},
        {"\xC3\x84" "B", nullptr},  // ÄB
        {"\xE5X", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
    };
    for (const auto& c : cases) {
        uint8_t out[11];
        // 0x7F stands in no expected name, so a refused case can show that none of the 11 bytes
        // was written.
        std::memset(out, 0x7F, sizeof out);
        EXPECT_EQ(isplainshortname(c.in, out), c.name != nullptr) << c.in;
        EXPECT_EQ(name11(out), c.name ? c.name : std::string(11, '\x7F')) << c.in;
    }
}

// Spaces go before the base is cut: "  spaced name.txt" becomes SPACEDNAME.TXT and then SPACEDNA
// with TXT. needstail is false only where nothing but letter case changed. "a..b" loses no
// character to '_' or to a dropped space, yet needs a tail because A.B does not give back both
// periods.
TEST(LongNameBasis, FollowsTheBasisRules) {
    const struct {
        std::u16string in;
        const char* basis;
        bool needstail;
    } cases[] = {
        {u"vmlinuz-6.1.0-amd64", "VMLINUZ-0-A", true},  // extension after the last period
        {u"initrd.img-6.1.0-amd64", "INITRD  0-A", true},
        {u"limine-bios.sys", "LIMINE-BSYS", true},
        {u"debian.conf", "DEBIAN  CON", true},
        {u"Gr\u00FC\u00DFe.txt", "GR__E   TXT", true},
        {u"a+b.txt", "A_B     TXT", true},
        {u"[x]=y,z;", "_X__Y_Z_   ", true},
        {u"  spaced name.txt", "SPACEDNATXT", true},
        {u".hidden", "HIDDEN     ", true},
        {u"..a.b", "A       B  ", true},
        {u"archive.tar.gz", "ARCHIVE GZ ", true},
        {u"a..b", "A       B  ", true},
        {u"abc.", "ABC        ", true},
        {emoji16 + u".png", "_       PNG", true},  // one '_' for the pair
        {u"...", "_          ", true},
        {u"", "_          ", true},
        {u"readme.txt", "README  TXT", false},
        {u"README.TXT", "README  TXT", false},
        {u"kernel", "KERNEL     ", false},
        {u"abcdefgh.ijk", "ABCDEFGHIJK", false},
        {u"a_b.c", "A_B     C  ", false},
        {u"abcdefghi", "ABCDEFGH   ", true},
        {u"a.txtx", "A       TXT", true},
    };
    for (const auto& c : cases) {
        const ShortBasis basis = makebasis(c.in);
        // Both sides are compared as 11 characters with their padding, so a misplaced extension
        // shows as well as a wrong letter.
        EXPECT_EQ(name11(basis.name), c.basis) << name11(basis.name);
        EXPECT_EQ(basis.needstail, c.needstail) << c.basis;
    }
}

// The names have no dot, so the extension follows the tail directly: "VMLINU~10-A" is the tail ~1
// and the extension 0-A, not the tail ~10. Between 9 and 10 the tail grows by a digit and the base
// gives up one character. The tail follows a short base directly, as in AB~3, with the padding
// after it.
TEST(LongNameBasis, AppendsNumericTails) {
    const struct {
        const char* basis;
        unsigned n;
        const char* name;
    } cases[] = {
        {"LONGFILETXT", 1, "LONGFI~1TXT"},
        {"LONGFILETXT", 10, "LONGF~10TXT"},
        {"VMLINUZ-0-A", 1, "VMLINU~10-A"},
        {"VMLINUZ-0-A", 9, "VMLINU~90-A"},
        {"VMLINUZ-0-A", 10, "VMLIN~100-A"},
        {"VMLINUZ-0-A", 100, "VMLI~1000-A"},
        {"VMLINUZ-0-A", 999999, "V~9999990-A"},
        {"AB         ", 3, "AB~3       "},
        {"A_B     TXT", 999999, "A~999999TXT"},
        {"GR__E   TXT", 1, "GR__E~1 TXT"},
        {"HIDDEN     ", 100, "HIDD~100   "},
        {"ABCDEF  GZ ", 10, "ABCDE~10GZ "},
        {"_          ", 1, "_~1        "},
    };
    for (const auto& c : cases) {
        // basis is a plain 11-byte copy without a terminator; out has one byte more than applytail
        // may write.
        uint8_t basis[11], out[12];
        std::memcpy(basis, c.basis, 11);
        out[11] = 0x7F;  // must stay untouched
        applytail(out, basis, c.n);
        EXPECT_EQ(name11(out), c.name) << c.basis << " " << c.n;
        EXPECT_EQ(out[11], 0x7F);
        // Has to come after the call above, because it overwrites basis.
        applytail(basis, basis, c.n);  // in place
        EXPECT_EQ(name11(basis), c.name) << c.basis << " " << c.n;
    }
}

// The row of 0xFF bytes exercises both the carry that is dropped and the low bit that comes back
// at the top; from 0xFF the next step is 0xFF + 0xFF = 0x1FE, kept as 0xFE. The string literals
// hold a terminator too, but just the first 11 bytes are summed.
TEST(LongNameChecksum, RotatesAndAdds) {
    const struct {
        const char* name;
        uint8_t sum;
    } cases[] = {
        // by hand, sum = ror(sum) + byte: 00+4B=4B, A5+45=EA, 75+52=C7,
        // E3+4E=31, 98+45=DD, EE+4C=3A, 1D+20=3D, 9E+20=BE, 5F+45=A4,
        // 52+4C=9E, 4F+46=95
        {"KERNEL  ELF", 0x95},
        // python3 -c "import functools; print(hex(functools.reduce(lambda s, c:
        //     (((s & 1) << 7) + (s >> 1) + c) & 0xFF, b'README  TXT', 0)))"
        {"README  TXT", 0x73},
        {"\0\0\0\0\0\0\0\0\0\0\0", 0x00},
        // 00+FF=FF, FF+FF=FE, 7F+FF=7E, 3F+FF=3E, 1F+FF=1E, 0F+FF=0E,
        // 07+FF=06, 03+FF=02, 01+FF=00, 00+FF=FF, FF+FF=FE
        {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 0xFE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortchecksum(reinterpret_cast<const uint8_t*>(c.name)), c.sum) << c.name;
}

// Compares whole records as raw bytes, which covers field positions and byte order as well as
// values. The 32 relies on the size assertion beside LdirEnt.
std::vector<uint8_t> recordbytes(const LdirEnt* e, size_t n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(e);
    return std::vector<uint8_t>(p, p + 32 * n);
}

// The alias a name gets when its first tail is free.
uint8_t aliaschecksum(const std::u16string& name) {
    const ShortBasis basis = makebasis(name);
    uint8_t alias[11];
    // The basis is already the alias when no tail is needed, as for kernel.elf; otherwise
    // applytail replaces these bytes.
    std::memcpy(alias, basis.name, 11);
    if (basis.needstail)
        applytail(alias, basis.name, 1);
    return shortchecksum(alias);
}

// The checksum is worked out from the name rather than given, so a change to the basis, tail or
// checksum rules fails here too. In the first case ten units fill the record up to the terminator
// in the last place of LDIR_Name2, which leaves both units of LDIR_Name3 as 0xFFFF.
TEST(LongNameEntries, WritesRecordsByteForByte) {
    const struct {
        std::u16string name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        // alias KERNEL  ELF, checksum 95
        {u"kernel.elf",
         {0x41, 0x6B, 0x00, 0x65, 0x00, 0x72, 0x00, 0x6E, 0x00, 0x65, 0x00, 0x0F, 0x00, 0x95, 0x6C, 0x00,
          0x2E, 0x00, 0x65, 0x00, 0x6C, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 13 units fill the record: no terminator, no padding; alias ABCDEF~1KL, checksum 2B
        {u"abcdefghij.kl",
         {0x41, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x64, 0x00, 0x65, 0x00, 0x0F, 0x00, 0x2B, 0x66, 0x00,
          0x67, 0x00, 0x68, 0x00, 0x69, 0x00, 0x6A, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x6B, 0x00, 0x6C, 0x00}},
        // 14 units: the second record first, holding one unit; alias ABCDEF~1KLM, checksum 58
        {u"abcdefghij.klm",
         {0x42, 0x6D, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x58, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
          0x01, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x64, 0x00, 0x65, 0x00, 0x0F, 0x00, 0x58, 0x66, 0x00,
          0x67, 0x00, 0x68, 0x00, 0x69, 0x00, 0x6A, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x6B, 0x00, 0x6C, 0x00}},
        // alias GR__E~1 TXT, checksum BB
        {u"Gr\u00FC\u00DFe.txt",
         {0x41, 0x47, 0x00, 0x72, 0x00, 0xFC, 0x00, 0xDF, 0x00, 0x65, 0x00, 0x0F, 0x00, 0xBB, 0x2E, 0x00,
          0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        // the surrogates of U+1F600 go in as two units; alias _~1     PNG, checksum 0F
        {emoji16 + u".png",
         {0x41, 0x3D, 0xD8, 0x00, 0xDE, 0x2E, 0x00, 0x70, 0x00, 0x6E, 0x00, 0x0F, 0x00, 0x0F, 0x67, 0x00,
          0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        const size_t count = c.bytes.size() / 32;
        // Stops the test on a wrong count, since makelongentries would then write more or fewer
        // records than out is sized for.
        ASSERT_EQ(longentrycount(c.name), count);
        const uint8_t sum = aliaschecksum(c.name);
        // One record more than needed serves as a guard behind the last one.
        std::vector<LdirEnt> out(count + 1);
        std::memset(out.data(), 0x7F, 32 * out.size());
        makelongentries(c.name, sum, out.data());
        EXPECT_EQ(recordbytes(out.data(), count), c.bytes);
        EXPECT_EQ(recordbytes(out.data() + count, 1), std::vector<uint8_t>(32, 0x7F));  // nothing past the last
    }
}

// Reads the name back as a reader does: records from ordinal 1 up, units
// until 0x0000 or the end of the last record.
std::u16string readback(const LdirEnt* e, size_t count) {
    std::u16string name;
    // Ordinal 1 is last in the array, so the walk goes from the end to the front. Testing k before
    // lowering it keeps the unsigned index from wrapping, and a count of 0 skips the loop.
    for (size_t k = count; k-- > 0;) {
        const uint8_t* r = reinterpret_cast<const uint8_t*>(&e[k]);
        // Byte offsets of the 13 units within a record. The gaps step over attribute, type and
        // checksum at 11 to 13 and the cluster field at 26.
        for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
            // Joins the low byte first, undoing the UTF-16LE order independently of the code under
            // test.
            const char16_t u = static_cast<char16_t>(r[off] | r[off + 1] << 8);
            if (u == 0)
                return name;
            name += u;
        }
    }
    // Reached when no terminator was met: the name fills its last record, as with 13 or 26 units,
    // or there are no records.
    return name;
}

// 255 units are 19 full records and 8 units more, so the first record written holds units 247 to
// 254 and has ordinal byte 20 | 0x40 = 0x54.
TEST(LongNameEntries, SpreadsTheLongestNameOverTwentyRecords) {
    std::u16string name;
    // Repeating digits let a unit's position be read off its value: unit 247 is '7'. Neighbouring
    // records start on different digits, so swapping them would change the name read back.
    for (size_t i = 0; i < 255; ++i)
        name += static_cast<char16_t>(u'0' + i % 10);
    ASSERT_EQ(longentrycount(name), 20u);
    std::vector<LdirEnt> out(20);
    makelongentries(name, 0x5A, out.data());
    // units 247..254, the terminator, padding
    EXPECT_EQ(recordbytes(&out[0], 1),
              (std::vector<uint8_t>{0x54, 0x37, 0x00, 0x38, 0x00, 0x39, 0x00, 0x30, 0x00, 0x31, 0x00,
                                    0x0F, 0x00, 0x5A, 0x32, 0x00, 0x33, 0x00, 0x34, 0x00, 0x00, 0x00,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    // units 0..12
    EXPECT_EQ(recordbytes(&out[19], 1),
              (std::vector<uint8_t>{0x01, 0x30, 0x00, 0x31, 0x00, 0x32, 0x00, 0x33, 0x00, 0x34, 0x00,
                                    0x0F, 0x00, 0x5A, 0x35, 0x00, 0x36, 0x00, 0x37, 0x00, 0x38, 0x00,
                                    0x39, 0x00, 0x30, 0x00, 0x00, 0x00, 0x31, 0x00, 0x32, 0x00}));
    // Record 0 was compared in full above. The others must carry the bare ordinal, 19 down to 1,
    // without LAST_LONG_ENTRY.
    for (size_t k = 1; k < 20; ++k) {
        EXPECT_EQ(out[k].LDIR_Ord, 20 - k);
        EXPECT_EQ(out[k].LDIR_Attr, ATTR_LONG_NAME);
        EXPECT_EQ(out[k].LDIR_Chksum, 0x5A);
    }
    // Covers the units of the middle records, which the byte comparisons above leave out.
    EXPECT_EQ(readback(out.data(), 20), name);
}

// Takes sizes on both sides of each step, where rounding would go wrong: 13 and 14, 26 and 27. At
// 13 and 26 the name must read back whole without any terminator, and at 0 nothing may be written.
TEST(LongNameEntries, CountsThirteenUnitsARecord) {
    const struct {
        size_t units, count;
    } cases[] = {{0, 0}, {1, 1}, {12, 1}, {13, 1}, {14, 2}, {26, 2}, {27, 3}, {254, 20}, {255, 20}};
    for (const auto& c : cases) {
        const std::u16string name(c.units, u'x');
        EXPECT_EQ(longentrycount(name), c.count) << c.units;
        // Sized from the expected count, so the records fit only if longentrycount agrees.
        std::vector<LdirEnt> out(c.count);
        makelongentries(name, 0, out.data());
        EXPECT_EQ(readback(out.data(), c.count), name) << c.units;
    }
}

TEST(LongNameFold, UpperCasesOneUnitAtATime) {
    const struct {
        std::u16string in, key;
    } cases[] = {
        {u"readme.TXT~1", u"README.TXT~1"},
        {u"\u00E9\u00C9\u00F7\u00FE\u00DF\u00B5", u"\u00C9\u00C9\u00F7\u00DE\u00DF\u039C"},  // é É ÷ þ ß µ
        {u"\u00FF", u"\u0178"},                                                             // ÿ
        {u"\u0101\u0100\u012F\u0133", u"\u0100\u0100\u012E\u0132"},                         // ā Ā į ĳ
        {u"\u013A\u0139\u0148\u014B\u0177", u"\u0139\u0139\u0147\u014A\u0176"},             // ĺ Ĺ ň ŋ ŷ
        {u"\u017A\u017E\u0178", u"\u0179\u017D\u0178"},                                     // ź ž Ÿ
        {u"\u0131\u0130\u0138\u0149\u017F", u"I\u0130\u0138\u0149S"},                         // ı İ ĸ ŉ ſ
        {u"\u03C9\u03A9\u03B1\u03C2\u03C3", u"\u03A9\u03A9\u0391\u03A3\u03A3"},             // ω Ω α ς σ
        {u"\u03AC\u03AD\u03AF\u03CA\u03CC\u03CE", u"\u0386\u0388\u038A\u03AA\u038C\u038F"}, // ά έ ί ϊ ό ώ
        {u"\u044F\u0430\u0451\u045F\u042F", u"\u042F\u0410\u0401\u040F\u042F"},             // я а ё џ Я
        {u"\u65E5\u672C", u"\u65E5\u672C"},
        {emoji16, emoji16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(foldname(c.in), c.key);
}

// Folding a key again must change nothing; otherwise a name and its own upper-case form could get
// different keys. The check runs over each unit from 1 to 0xFFFF, lone surrogates included.
TEST(LongNameFold, KeysAreTheirOwnKeys) {
    std::u16string all;
    // The counter is wider than a unit on purpose: a char16_t would wrap to 0 after 0xFFFF and the
    // loop would not end.
    for (char32_t u = 1; u < 0x10000; ++u)
        all += static_cast<char16_t>(u);
    const std::u16string key = foldname(all);
    ASSERT_EQ(key.size(), all.size());
    // Fails if some unit maps to a second one that itself maps on to a third.
    EXPECT_EQ(foldname(key), key);
}

}  // namespace
