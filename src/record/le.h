// Little-endian integer fields for on-disk records, shared by the tree's
// directory entries and the writer's boot records and partition tables. Each
// is a byte array, so records built from them have no padding and the same
// bytes on any host.
#pragma once

#include <cstdint>

struct le16 {
    uint8_t b[2];
    le16& operator=(uint16_t v) {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    operator uint16_t() const { return static_cast<uint16_t>(b[0] | b[1] << 8); }
};

struct le32 {
    uint8_t b[4];
    le32& operator=(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    operator uint32_t() const {
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
               static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
};

struct le64 {
    uint8_t b[8];
    le64& operator=(uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    operator uint64_t() const {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | b[i];
        return v;
    }
};

static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);
