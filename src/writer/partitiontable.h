// The image's partition table, the seam between the volume and the disk
// around it: an entry for the volume in the MBR, or a GUID partition table
// (GPT) behind a protective MBR, as UEFI lays it out.
#pragma once

#include "host/host.h"
#include "record/guid.h"
#include "record/le.h"
#include "writer/container.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct BuildSettings;
struct VolumeLayout;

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

/// Where the MBR's four records start in sector 0.
constexpr uint64_t partitiontableoffset = 446;

/// The MBR record of the volume `layout` describes, active, of type
/// `type`. The CHS fields are fixed: start 0/1/1, end 1023/254/63.
PartitionEntry makepartitionentry(const VolumeLayout& layout, uint8_t type);

/// CRC-32 as the GPT checks its header and entries with (the ISO-HDLC
/// polynomial, reflected, all ones in and out), over n bytes.
uint32_t crc32(const void* data, size_t n);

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

extern const Guid efisystempartition;  // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const Guid basicdatapartition;  // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
/// The namespace of the disk GUIDs this tool makes.
extern const Guid diskguidnamespace;   // 835886AC-3B31-4C20-AD21-280C7811B853

/// The disk GUID when no diskguid line sets it: the version 5 UUID, in
/// `diskguidnamespace`, of the name "VVVVVVVV|LLLLLLLLLLL|FIRST|SECTORS": the
/// volume ID in eight upper-case hexadecimal digits, the 11 bytes of
/// BS_VolLab, the partition's first sector and its sectors in decimal.
Guid makediskguid(uint32_t volumeid, const std::string& vollab, uint32_t firstsector, uint32_t sectors);

/// The partition GUID: the version 5 UUID of the partition's number in
/// decimal ("1" for the volume, "2" for the partition after it) in the disk
/// GUID as namespace, so that a disk GUID set by hand sets it too.
Guid makepartitionguid(const Guid& disk, uint32_t number = 1);

/// A further partition's MBR record: not active, of type `type`, its CHS
/// fields from its LBAs on a disk of 255 heads and 63 sectors a track, the
/// largest where they reach past cylinder 1023.
PartitionEntry makefurtherentry(uint64_t firstsector, uint64_t sectors, uint8_t type);

/// The protective MBR's entry for an image of `imagesectors` sectors: type
/// 0xEE, not active, from LBA 1 over the rest of the disk (0xFFFFFFFF at
/// most), CHS 0/0/2 to the largest.
PartitionEntry makeprotectiveentry(uint64_t imagesectors);

/// The FAT volume's entry: from `firstsector` over `sectors` sectors, BIOS
/// bootable, named `name` (ASCII).
GptEntry makegptentry(const Guid& type, const Guid& unique, uint64_t firstsector, uint64_t sectors,
                      const char* name);
/// Any partition's entry: with the attributes `attributes`, named `name`
/// (36 UTF-16 units at most).
GptEntry makegptentry(const Guid& type, const Guid& unique, uint64_t firstsector, uint64_t sectors,
                      std::u16string_view name, uint64_t attributes);

/// The header at `mylba` of an image of `imagesectors` sectors, its entries
/// at `entrylba`, `entrysectors` of them, with the CRC `entriescrc`: the
/// primary at LBA 1 names the backup at the last sector as its alternate,
/// and the other way round; the sectors from `firstusable` to the backup
/// entries are usable. HeaderCRC32 is set.
GptHeader makegptheader(uint64_t mylba, uint64_t imagesectors, uint64_t entrylba, uint64_t entrysectors,
                        const Guid& disk, uint32_t entriescrc, uint64_t firstusable);

/// A stretch of the image's sectors, [first, first + sectors), and what
/// lies there, as a refusal names it ("the gpt entries").
struct DiskExtent {
    uint64_t first = 0;
    uint64_t sectors = 0;
    std::string what;
};

/// What a partition table writes and what room it needs.
class PartitionTable {
public:
    virtual ~PartitionTable() = default;

    /// Sectors the table takes after the volume, at the image's end.
    virtual uint32_t trailingsectors() const = 0;

    /// The most bytes of an MBR file the table leaves whole.
    virtual uint64_t mbrbytes() const = 0;

    /// The sectors the table writes in an image laid out as `layout` says.
    virtual std::vector<DiskExtent> extents(const VolumeLayout& layout) const = 0;

    /// False, after its line, where the table cannot describe the disk
    /// `layout` lays out: a partition's type it has no code for, more
    /// partitions than it holds, primary GPT entries past the volume's
    /// start, where no partition could follow them.
    virtual bool check(const VolumeLayout& layout) const = 0;

    /// Writes the table into `image`, a disk of `disksectors` sectors (the
    /// image's own, or those of a longer device the image is written onto),
    /// for the volume `layout` describes, the signature 55 AA at the end of
    /// sector 0 included. Returns false after printing a failed write.
    virtual bool write(HostFile& image, const VolumeLayout& layout, uint64_t disksectors) const = 0;
};

/// The MBR partition type of the volume `layout` describes, without a
/// parttype line: its FAT type's.
uint8_t defaultparttype(const VolumeLayout& layout);

/// The table that `settings` ask for: none with `nopartition`; with `gpt` a
/// GPT, its first entry the EFI system partition unless `parttype` names a
/// FAT32 type (basic data); otherwise the volume's record first in the MBR,
/// of the parttype line's type, the FAT type's without one. The partition
/// lines' partitions follow in their order.
/// Its LBAs count sectors of the size `shape` gives.
std::unique_ptr<PartitionTable> makepartitiontable(const BuildSettings& settings, const VolumeLayout& shape);
