// The volume's boot records as the FAT standard lays them out: the BIOS
// parameter block over the boot sector, FAT32's and FAT12's and FAT16's,
// and FAT32's FSInfo sector. Each goes out as it is.
#pragma once

#include "record/le.h"

#include <cstddef>
#include <cstdint>

/// The FAT32 BIOS parameter block, BS_OEMName to BS_FilSysType. It starts
/// at byte 3 of the boot sector, so most fields sit at odd offsets there.
struct Bpb {
    uint8_t BS_OEMName[8];  // sector byte 3
    le16 BPB_BytsPerSec;    // 11
    uint8_t BPB_SecPerClus; // 13
    le16 BPB_RsvdSecCnt;    // 14
    uint8_t BPB_NumFATs;    // 16
    le16 BPB_RootEntCnt;    // 17: 0 on FAT32
    le16 BPB_TotSec16;      // 19: 0 on FAT32
    uint8_t BPB_Media;      // 21
    le16 BPB_FATSz16;       // 22: 0 on FAT32
    le16 BPB_SecPerTrk;     // 24
    le16 BPB_NumHeads;      // 26
    le32 BPB_HiddSec;       // 28: sectors ahead of the partition
    le32 BPB_TotSec32;      // 32
    le32 BPB_FATSz32;       // 36
    le16 BPB_ExtFlags;      // 40
    le16 BPB_FSVer;         // 42
    le32 BPB_RootClus;      // 44
    le16 BPB_FSInfo;        // 48
    le16 BPB_BkBootSec;     // 50
    uint8_t BPB_Reserved[12]; // 52
    uint8_t BS_DrvNum;      // 64
    uint8_t BS_Reserved1;   // 65
    uint8_t BS_BootSig;     // 66
    le32 BS_VolID;          // 67
    uint8_t BS_VolLab[11];  // 71
    uint8_t BS_FilSysType[8]; // 82
};
constexpr size_t bpbsectoroffset = 3;  // the jump instruction comes first
static_assert(sizeof(Bpb) == 87);
static_assert(offsetof(Bpb, BPB_BytsPerSec) + bpbsectoroffset == 11);
static_assert(offsetof(Bpb, BPB_Media) + bpbsectoroffset == 21);
static_assert(offsetof(Bpb, BPB_HiddSec) + bpbsectoroffset == 28);
static_assert(offsetof(Bpb, BPB_FATSz32) + bpbsectoroffset == 36);
static_assert(offsetof(Bpb, BPB_RootClus) + bpbsectoroffset == 44);
static_assert(offsetof(Bpb, BPB_BkBootSec) + bpbsectoroffset == 50);
static_assert(offsetof(Bpb, BS_DrvNum) + bpbsectoroffset == 64);
static_assert(offsetof(Bpb, BS_VolID) + bpbsectoroffset == 67);
static_assert(offsetof(Bpb, BS_VolLab) + bpbsectoroffset == 71);
static_assert(offsetof(Bpb, BS_FilSysType) + bpbsectoroffset == 82);

/// The FAT12 and FAT16 BIOS parameter block: the fields up to BPB_TotSec32
/// are FAT32's, the extended fields follow at byte 36.
struct Bpb16 {
    uint8_t BS_OEMName[8];  // sector byte 3
    le16 BPB_BytsPerSec;    // 11
    uint8_t BPB_SecPerClus; // 13
    le16 BPB_RsvdSecCnt;    // 14
    uint8_t BPB_NumFATs;    // 16
    le16 BPB_RootEntCnt;    // 17
    le16 BPB_TotSec16;      // 19: the sectors where they fit in 16 bits
    uint8_t BPB_Media;      // 21
    le16 BPB_FATSz16;       // 22
    le16 BPB_SecPerTrk;     // 24
    le16 BPB_NumHeads;      // 26
    le32 BPB_HiddSec;       // 28
    le32 BPB_TotSec32;      // 32: the sectors where they do not
    uint8_t BS_DrvNum;      // 36
    uint8_t BS_Reserved1;   // 37
    uint8_t BS_BootSig;     // 38
    le32 BS_VolID;          // 39
    uint8_t BS_VolLab[11];  // 43
    uint8_t BS_FilSysType[8]; // 54
};
static_assert(sizeof(Bpb16) == 59);
static_assert(offsetof(Bpb16, BPB_RootEntCnt) + bpbsectoroffset == 17);
static_assert(offsetof(Bpb16, BPB_TotSec16) + bpbsectoroffset == 19);
static_assert(offsetof(Bpb16, BPB_FATSz16) + bpbsectoroffset == 22);
static_assert(offsetof(Bpb16, BPB_TotSec32) + bpbsectoroffset == 32);
static_assert(offsetof(Bpb16, BS_DrvNum) + bpbsectoroffset == 36);
static_assert(offsetof(Bpb16, BS_BootSig) + bpbsectoroffset == 38);
static_assert(offsetof(Bpb16, BS_VolID) + bpbsectoroffset == 39);
static_assert(offsetof(Bpb16, BS_VolLab) + bpbsectoroffset == 43);
static_assert(offsetof(Bpb16, BS_FilSysType) + bpbsectoroffset == 54);

/// The FSInfo sector.
struct FsInfo {
    le32 FSI_LeadSig;           // 0: 0x41615252
    uint8_t FSI_Reserved1[480]; // 4
    le32 FSI_StrucSig;          // 484: 0x61417272
    le32 FSI_Free_Count;        // 488: 0xFFFFFFFF, not counted
    le32 FSI_Nxt_Free;          // 492: 0xFFFFFFFF, no hint
    uint8_t FSI_Reserved2[12];  // 496
    le32 FSI_TrailSig;          // 508: 0xAA550000
};
static_assert(sizeof(FsInfo) == 512);
static_assert(offsetof(FsInfo, FSI_StrucSig) == 484);
static_assert(offsetof(FsInfo, FSI_Free_Count) == 488);
static_assert(offsetof(FsInfo, FSI_Nxt_Free) == 492);
static_assert(offsetof(FsInfo, FSI_TrailSig) == 508);

/// The backup copies the boot sector, FSInfo and the sector after them.
constexpr uint32_t backupsectors = 3;
