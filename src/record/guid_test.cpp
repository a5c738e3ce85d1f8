/*
 * Checks the hash, the stored layout, the text form and the name-based GUIDs against known values.
 * The later tests build on parseguid and formatguid, so a fault in either can also show up in the
 * name-based test.
 */
#include "record/guid.h"

#include "testutil.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Prints bytes in memory order, so a comparison sees the layout itself and not the numbers it
// stands for.
std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text.push_back(digits[p[i] >> 4]);
        text.push_back(digits[p[i] & 15]);
    }
    return text;
}

TEST(Sha1, PublishedVectors) {
    // FIPS 180 examples: one block, the empty message, and a message whose
    // padding needs a second block
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        const auto digest = sha1(c.message.data(), c.message.size());
        // The length labels a failure, as the message itself may be a million characters long.
        EXPECT_EQ(hex(digest.data(), digest.size()), c.digest) << c.message.size();
    }
}

TEST(Guid, StoredWithTheFirstThreeFieldsLittleEndian) {
    Guid esp{};
    ASSERT_TRUE(parseguid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B", esp));
    // Data1 C12A7328 shows up as 28732ac1, while the last eight bytes read as in the text.
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(&esp), sizeof esp), "28732ac11ff8d211ba4b00a0c93ec93b");
    EXPECT_EQ(formatguid(esp), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
}

// Lower-case digits are accepted but come back in upper case. The refused texts cover braces,
// absent, misplaced or wrong separators, one digit too few or too many, a letter past F and the
// empty text.
TEST(Guid, TextForms) {
    const struct {
        const char* text;
        bool ok;
        const char* formatted;
    } cases[] = {
        {"01234567-89ab-cdef-0123-456789ABCDEF", true, "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"00000000-0000-0000-0000-000000000000", true, "00000000-0000-0000-0000-000000000000"},
        {"{01234567-89AB-CDEF-0123-456789ABCDEF}", false, nullptr},
        {"0123456789ABCDEF0123456789ABCDEF", false, nullptr},
        {"01234567-89AB-CDEF-0123-456789ABCDE", false, nullptr},
        {"01234567-89AB-CDEF-0123-456789ABCDEFA", false, nullptr},
        {"01234567-89AB-CDEF-01234-56789ABCDEF", false, nullptr},
        {"0123456G-89AB-CDEF-0123-456789ABCDEF", false, nullptr},
        {"01234567 89AB CDEF 0123 456789ABCDEF", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        Guid guid{};
        EXPECT_EQ(parseguid(c.text, guid), c.ok) << c.text;
        // A refused text has a null formatted, which must not reach the comparison.
        if (c.ok) {
            EXPECT_EQ(formatguid(guid), c.formatted) << c.text;
        }
    }
}

TEST(Guid, NameBasedVersion5) {
    // RFC 9562, appendix A.4: "www.example.com" in the DNS namespace
    Guid dns{};
    ASSERT_TRUE(parseguid("6ba7b810-9dad-11d1-80b4-00c04fd430c8", dns));
    // The third group starts with 5, the version, and the fourth with 9, whose top two bits are
    // the variant's 10.
    EXPECT_EQ(formatguid(nameguid(dns, "www.example.com")), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
}

}  // namespace
