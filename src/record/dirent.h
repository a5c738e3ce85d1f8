// The FAT directory entry, shared by the definition reader, which checks the
// names and attributes it is given, and the tree, which builds the entries.
#pragma once

#include "record/le.h"

#include <cstddef>
#include <cstdint>

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

/// DIR_Name[0] of a free entry. A name whose first byte is DDEM stores
/// RDDEM there instead, and readers show DDEM again.
constexpr uint8_t DDEM = 0xE5;
constexpr uint8_t RDDEM = 0x05;
/// DIR_Name[0] as stored for a name that starts with `first`.
constexpr uint8_t storedfirstbyte(uint8_t first) { return first == DDEM ? RDDEM : first; }

/// The FAT directory entry, exactly as it goes into the image.
struct DirEnt {
    uint8_t DIR_Name[11];     // 0: 8.3 name, base and extension space-padded
    uint8_t DIR_Attr;         // 11: ATTR_DIRECTORY or 0, with an attrib line's bits
    uint8_t DIR_NTRes;        // 12
    uint8_t DIR_CrtTimeTenth; // 13
    le16 DIR_CrtTime;         // 14
    le16 DIR_CrtDate;         // 16
    le16 DIR_LstAccDate;      // 18
    le16 DIR_FstClusHI;       // 20: high half of the first cluster
    le16 DIR_WrtTime;         // 22
    le16 DIR_WrtDate;         // 24
    le16 DIR_FstClusLO;       // 26: low half of the first cluster
    le32 DIR_FileSize;        // 28: 0 for a directory

    bool isdir() const { return (DIR_Attr & ATTR_DIRECTORY) != 0; }
    bool islabel() const { return (DIR_Attr & ATTR_VOLUME_ID) != 0; }
    /// The same creation, last-write and last-access stamp.
    void setstamp(uint16_t date, uint16_t time) {
        DIR_CrtDate = date;
        DIR_CrtTime = time;
        DIR_WrtDate = date;
        DIR_WrtTime = time;
        DIR_LstAccDate = date;
    }
    void setcluster(uint32_t cluster) {
        DIR_FstClusHI = static_cast<uint16_t>(cluster >> 16);
        DIR_FstClusLO = static_cast<uint16_t>(cluster & 0xFFFF);
    }
    uint32_t cluster() const { return static_cast<uint32_t>(DIR_FstClusHI) << 16 | DIR_FstClusLO; }
};
static_assert(sizeof(DirEnt) == 32);
static_assert(offsetof(DirEnt, DIR_Attr) == 11);
static_assert(offsetof(DirEnt, DIR_CrtTime) == 14);
static_assert(offsetof(DirEnt, DIR_LstAccDate) == 18);
static_assert(offsetof(DirEnt, DIR_FstClusHI) == 20);
static_assert(offsetof(DirEnt, DIR_WrtDate) == 24);
static_assert(offsetof(DirEnt, DIR_FstClusLO) == 26);
static_assert(offsetof(DirEnt, DIR_FileSize) == 28);

/// True for the bytes that may stand in a short name: ASCII letters and
/// digits, every byte above 127, and $ ' % - _ @ ~ ` ! ( ) { } ^ # &.
bool isshortchar(unsigned char c);
