// The partition tables' records as UEFI lays them out: the MBR's four
// partition records, and the GPT's header and entries, with the partition
// types this tool names.
#pragma once

#include "record/guid.h"
#include "record/le.h"

#include <cstddef>
#include <cstdint>

/// One partition record of the MBR (UEFI, "Legacy MBR Partition Record").
struct PartitionEntry {
    uint8_t BootIndicator;   // 0: 0x80 for the partition a BIOS boots
    uint8_t StartingCHS[3];  // 1: head; sector in bits 0-5, cylinder bits 8-9 in bits 6-7; cylinder bits 0-7
    uint8_t OSType;          // 4: the partition type
    uint8_t EndingCHS[3];    // 5
    le32 StartingLBA;        // 8: the partition's first sector
    le32 SizeInLBA;          // 12: its sectors
};
static_assert(sizeof(PartitionEntry) == 16);
static_assert(offsetof(PartitionEntry, OSType) == 4);
static_assert(offsetof(PartitionEntry, StartingLBA) == 8);
static_assert(offsetof(PartitionEntry, SizeInLBA) == 12);

/// Where the MBR's four records start in sector 0, and in every EBR.
constexpr uint64_t partitiontableoffset = 446;
/// The MBR record of the extended partition that holds the logical ones,
/// read by LBA; an EBR's link to the next EBR has the older type, as fdisk
/// writes it. Readers take any of the three for an extended partition.
constexpr uint8_t extendedlbatype = 0x0F;
constexpr uint8_t extendedtype = 0x05;
constexpr uint8_t extendedlinuxtype = 0x85;

/// The GPT header (UEFI, "GPT Header"), first in its sector; the
/// rest of the sector is zero.
struct GptHeader {
    uint8_t Signature[8];          // 0: "EFI PART"
    le32 Revision;                 // 8: 0x00010000
    le32 HeaderSize;               // 12: 92
    le32 HeaderCRC32;              // 16: over HeaderSize bytes, this field zero
    le32 Reserved;                 // 20
    le64 MyLBA;                    // 24: where this copy lies
    le64 AlternateLBA;             // 32: where the other copy lies
    le64 FirstUsableLBA;           // 40: after the primary entries
    le64 LastUsableLBA;            // 48: before the backup entries
    Guid DiskGUID;                 // 56
    le64 PartitionEntryLBA;        // 72: this copy's entries
    le32 NumberOfPartitionEntries; // 80
    le32 SizeOfPartitionEntry;     // 84
    le32 PartitionEntryArrayCRC32; // 88: over all the entries
};
static_assert(sizeof(GptHeader) == 92);
static_assert(offsetof(GptHeader, Revision) == 8);
static_assert(offsetof(GptHeader, HeaderCRC32) == 16);
static_assert(offsetof(GptHeader, MyLBA) == 24);
static_assert(offsetof(GptHeader, AlternateLBA) == 32);
static_assert(offsetof(GptHeader, FirstUsableLBA) == 40);
static_assert(offsetof(GptHeader, LastUsableLBA) == 48);
static_assert(offsetof(GptHeader, DiskGUID) == 56);
static_assert(offsetof(GptHeader, PartitionEntryLBA) == 72);
static_assert(offsetof(GptHeader, NumberOfPartitionEntries) == 80);
static_assert(offsetof(GptHeader, SizeOfPartitionEntry) == 84);
static_assert(offsetof(GptHeader, PartitionEntryArrayCRC32) == 88);

/// One GPT partition entry; an unused one is all zero.
struct GptEntry {
    Guid PartitionTypeGUID;    // 0
    Guid UniquePartitionGUID;  // 16
    le64 StartingLBA;          // 32
    le64 EndingLBA;            // 40: the last sector, inclusive
    le64 Attributes;           // 48
    le16 PartitionName[36];    // 56: UTF-16, zero-padded
};
static_assert(sizeof(GptEntry) == 128);
static_assert(offsetof(GptEntry, UniquePartitionGUID) == 16);
static_assert(offsetof(GptEntry, StartingLBA) == 32);
static_assert(offsetof(GptEntry, EndingLBA) == 40);
static_assert(offsetof(GptEntry, Attributes) == 48);
static_assert(offsetof(GptEntry, PartitionName) == 56);

constexpr uint32_t gptentries = 128;  // 16 KiB, the least room UEFI allows
constexpr uint32_t gptentrybytes = gptentries * sizeof(GptEntry);
static_assert(gptentrybytes == 16384);
/// Attributes bit 2: the partition a legacy BIOS boots.
constexpr uint64_t legacybiosbootable = UINT64_C(1) << 2;
/// The type of the protective MBR's one entry.
constexpr uint8_t protectivetype = 0xEE;

/// The GPT partition types the definition names, in their text form.
namespace gpttype {
constexpr char linuxdata[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";  // Linux file system data
constexpr char linuxswap[] = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";  // Linux swap
constexpr char esp[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";        // EFI system partition
constexpr char basicdata[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";  // Microsoft basic data
// the root partitions of the UAPI group's Discoverable Partitions
constexpr char rootx8664[] = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709";
constexpr char rootarm64[] = "B921B045-1DF0-41C3-AF44-4C6F280D3FAE";
}  // namespace gpttype
