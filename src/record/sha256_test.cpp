#include "record/sha256.h"

#include "testutil.h"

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

}  // namespace
