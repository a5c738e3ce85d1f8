#include "writer/sha256.h"

#include "testutil.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

TEST(Sha256, PublishedVectors) {
    // FIPS 180 examples: one block, the empty message, a message whose
    // padding needs a second block, and a million a's
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 hash;
        hash.update(c.message.data(), c.message.size());
        EXPECT_EQ(hash.finishhex(), c.digest) << c.message.size();
    }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::vector<uint8_t> message(1000);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i * 7 + 3);
    Sha256 whole;
    whole.update(message.data(), message.size());
    const std::string expected = whole.finishhex();
    // pieces that end inside a block, on its end, and span several
    for (const size_t piece : {1, 55, 56, 63, 64, 65, 200}) {
        Sha256 hash;
        for (size_t at = 0; at < message.size(); at += piece)
            hash.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(hash.finishhex(), expected) << piece;
    }
}

TEST(Sha256, TheProcessorsInstructionsGiveThePortableCodesStates) {
    const Sha256Blocks accelerated = sha256accelerated();
    if (!accelerated)
        GTEST_SKIP() << "this processor has no SHA instructions";
    // blocks at an odd address, in runs of every length up to a few, and a long one
    std::vector<uint8_t> bytes(64 * 300 + 1);
    uint32_t x = 12345;
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (const size_t count : {0, 1, 2, 3, 5, 300}) {
        uint32_t portable[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        uint32_t fast[8];
        std::copy(std::begin(portable), std::end(portable), fast);
        sha256portable(portable, bytes.data() + 1, count);
        accelerated(fast, bytes.data() + 1, count);
        EXPECT_TRUE(std::equal(std::begin(portable), std::end(portable), fast)) << count;
    }
}

}  // namespace
