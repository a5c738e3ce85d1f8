/*
 * Converts GUIDs between the stored record, the 36-character text and a plain run of 16 bytes in
 * text order, and derives name-based GUIDs with the SHA-1 written out below. Text order is the
 * meeting point: parsing and hashing produce such bytes and build a record from them, while
 * formatting a GUID or hashing a namespace starts by taking a record apart into them. The
 * functions keep no state between calls.
 */
#include "record/guid.h"

#include <cstdio>
#include <cstring>

namespace {

// The 16 bytes in text order, the order name-based UUIDs are hashed in.
std::array<uint8_t, 16> textorder(const Guid& guid) {
    // The first three fields are read as numbers and split from the top byte down: Data1
    // 0xC12A7328 lies in memory as 28 73 2A C1 and leaves here as C1 2A 73 28.
    std::array<uint8_t, 16> bytes{};
    const uint32_t d1 = guid.Data1;
    const uint16_t d2 = guid.Data2, d3 = guid.Data3;
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(d1 >> (24 - 8 * i));
    bytes[4] = static_cast<uint8_t>(d2 >> 8);
    bytes[5] = static_cast<uint8_t>(d2);
    bytes[6] = static_cast<uint8_t>(d3 >> 8);
    bytes[7] = static_cast<uint8_t>(d3);
    std::memcpy(&bytes[8], guid.Data4, 8);
    return bytes;
}

// Undoes textorder. It reads exactly 16 bytes, so nameguid can pass a 20-byte digest and the last
// four are dropped.
Guid fromtextorder(const uint8_t* bytes) {
    Guid guid{};
    guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return guid;
}

// n must lie between 1 and 31, since shifting by 32 is undefined.
uint32_t rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

}  // namespace

int hexvalue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool parseguid(std::string_view text, Guid& guid) {
    // 32 digits in groups of 8, 4, 4, 4 and 12, hyphens between them
    if (text.size() != 36)
        return false;
    uint8_t bytes[16] = {};
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Four hyphens leave 32 digits, so digits / 2 stays within 0 to 15.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            continue;
        }
        const int value = hexvalue(text[i]);
        if (value < 0)
            return false;
        // The second digit of a pair pushes the first up: C gives 0x0C, then 1 gives 0xC1.
        bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] << 4 | value);
        ++digits;
    }
    // Reached only once the whole text fits, so a refused text leaves the caller's guid unchanged.
    guid = fromtextorder(bytes);
    return true;
}

std::string formatguid(const Guid& guid) {
    const std::array<uint8_t, 16> b = textorder(guid);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

Guid nameguid(const Guid& space, std::string_view name) {
    const std::array<uint8_t, 16> prefix = textorder(space);
    std::string message(prefix.begin(), prefix.end());
    message.append(name);
    std::array<uint8_t, 20> hash = sha1(message.data(), message.size());
    // Only the top four bits are replaced: 0x3A becomes 0x5A.
    hash[6] = static_cast<uint8_t>((hash[6] & 0x0F) | 0x50);  // version 5
    hash[8] = static_cast<uint8_t>((hash[8] & 0x3F) | 0x80);  // the RFC's variant
    return fromtextorder(hash.data());
}

std::array<uint8_t, 20> sha1(const void* data, size_t n) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // the message, a 1 bit, zeros to 56 bytes past a whole block, and the
    // length in bits, big-endian
    std::string padded(static_cast<const char*>(data), n);
    padded.push_back(static_cast<char>(0x80));
    // A 3-byte message gets 52 zeros and ends as one block; a 56-byte one is already at 57, so it
    // runs on to 120 and ends as two.
    while (padded.size() % 64 != 56)
        padded.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 7; i >= 0; --i)
        padded.push_back(static_cast<char>(bits >> (8 * i)));

    for (size_t block = 0; block < padded.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const auto* p = reinterpret_cast<const uint8_t*>(padded.data() + block + 4 * t);
            w[t] = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 8 | p[3];
        }
        for (int t = 16; t < 80; ++t)
            w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        // The block's result is added to the state it started from, which chains the blocks in
        // order.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<uint8_t, 20> digest{};
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}
