// SHA-256 (FIPS 180-4), fed piece by piece, for the block map's checksums.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

/// Compresses `count` 64-byte blocks into the eight words of `state`.
using Sha256Blocks = void (*)(uint32_t* state, const uint8_t* blocks, size_t count);
/// In portable code.
void sha256portable(uint32_t* state, const uint8_t* blocks, size_t count);
/// With the processor's SHA instructions; null where it has none. The
/// hash takes it where it is there: the same digests, several times faster.
Sha256Blocks sha256accelerated();

class Sha256 {
public:
    Sha256();
    /// Adds n more bytes of the message.
    void update(const void* data, size_t n);
    /// The digest of everything added; the object is spent after it.
    std::array<uint8_t, 32> finish();
    /// The digest in 64 lower-case hexadecimal digits.
    std::string finishhex();

private:
    uint32_t h_[8];
    uint8_t pending_[64];  // bytes of a block not yet whole
    size_t pendingbytes_ = 0;
    uint64_t totalbytes_ = 0;
};
