/*
 * Computes SHA-256 digests of a message that may arrive in pieces of any length. Updating counts
 * the bytes and passes whole 64-byte blocks to a compression function, keeping the tail for the
 * next call; finishing pads that tail through the same update path and writes out the state. The
 * compression function is picked once per process, the processor's instructions where they exist
 * and portable code otherwise. Both take and leave the state in the same word order, so they are
 * interchangeable.
 */
#include "writer/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MKFATIMG_SHA_NI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t roundconstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void sha256portable(uint32_t* state, const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            const uint8_t* p = blocks + 4 * t;
            w[t] = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3];
        }
        // Each further word depends on those 2, 7, 15 and 16 places back, so the words must be
        // made in rising order; w[16] comes from w[14], w[9], w[1] and w[0].
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + roundconstants[t] + w[t];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move down from h to a, so that each is read before it is overwritten;
            // d is still the old one when e takes it.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef MKFATIMG_SHA_NI
namespace {

// The SHA extensions work on the state as two halves, ABEF and CDGH, and
// do two rounds an instruction; the message schedule is four words a step.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256shani(uint32_t* state, const uint8_t* blocks,
                                                              size_t count) {
    // the message's words are big-endian
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Names list lanes from high to low, and the load puts state[0] in the lowest. These shuffles
    // reorder each half, then the align and the blend pair a, b with e, f and c, d with g, h.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abefbefore = abef, cdghbefore = cdgh;
        __m128i w[4];  // words 4g-16 to 4g-1 as step g begins: w[g % 4] the oldest
        for (int g = 0; g < 16; ++g) {
            __m128i words;
            if (g < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteswap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]
                words = _mm_sha256msg1_epu32(w[g % 4], w[(g + 1) % 4]);
                // The align picks the words seven back: at g = 4 it takes words 9 to 12 out of 8
                // to 15. They must be added before the msg2 step, which feeds the first two new
                // words into the last two.
                words = _mm_add_epi32(words, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
                words = _mm_sha256msg2_epu32(words, w[(g + 3) % 4]);
            }
            w[g % 4] = words;
            const __m128i constants = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundconstants + 4 * g));
            __m128i rounds = _mm_add_epi32(words, constants);
            // Two rounds turn the old ABEF into the new CDGH, so only one register is computed and
            // the two names swap roles. The second call, on the upper two sums moved down by the
            // shuffle, swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, rounds);
            rounds = _mm_shuffle_epi32(rounds, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, rounds);
        }
        abef = _mm_add_epi32(abef, abefbefore);
        cdgh = _mm_add_epi32(cdgh, cdghbefore);
    }
    // Undoes the regrouping done before the loop, so the caller gets the state as a to h again.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace
#endif

Sha256Blocks sha256accelerated() {
#ifdef MKFATIMG_SHA_NI
    // CPUID leaf 7: SHA in EBX bit 29; leaf 1: SSSE3 in ECX bit 9, SSE4.1 in bit 19
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // EBX has to be tested before the second query overwrites it. Either query returns 0 where the
    // processor lacks that leaf, which also leads to null.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx >> 29 & 1) &&
        __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx >> 9 & 1) && (ecx >> 19 & 1))
        return sha256shani;
#endif
    return nullptr;
}

namespace {

// Chosen once, on the first hash.
Sha256Blocks compressblocks() {
    // Initialization of a local static is thread-safe, so hashes started on several threads share
    // one choice.
    static const Sha256Blocks chosen = [] {
        const Sha256Blocks accelerated = sha256accelerated();
        return accelerated ? accelerated : sha256portable;
    }();
    return chosen;
}

}  // namespace

void Sha256::update(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    totalbytes_ += n;
    // An earlier tail is filled up first, to keep the blocks in message order. With 40 bytes
    // pending and 100 new ones, 24 complete a block, 64 are compressed straight from the caller's
    // memory and 12 stay pending.
    if (pendingbytes_ > 0) {
        const size_t take = std::min(n, sizeof pending_ - pendingbytes_);
        std::memcpy(pending_ + pendingbytes_, p, take);
        pendingbytes_ += take;
        p += take;
        n -= take;
        if (pendingbytes_ < sizeof pending_)
            return;
        compressblocks()(h_, pending_, 1);
        pendingbytes_ = 0;
    }
    compressblocks()(h_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(pending_, p, n);
    pendingbytes_ = n;
}

std::array<uint8_t, 32> Sha256::finish() {
    // a 1 bit, zeros to 56 bytes past a whole block, the length in bits
    const uint64_t bits = totalbytes_ * 8;
    const uint8_t one = 0x80;
    update(&one, 1);
    const uint8_t zero = 0;
    // Where the 1 bit lands past byte 56, the zeros run through the end of the block and into
    // another: 60 message bytes give 61 pending, 3 zeros complete that block, and 56 more follow.
    while (pendingbytes_ != 56)
        update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // These eight bytes bring the pending 56 to 64, so update compresses the last block and h_ is
    // final.
    update(length, sizeof length);
    std::array<uint8_t, 32> digest{};
    // Each word goes out high byte first, whatever the host's byte order: byte 5 is h_[1] shifted
    // right by 16.
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<uint8_t>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string Sha256::finishhex() {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : finish()) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}
