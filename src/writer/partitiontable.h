// The image's partition table, the seam between the volume and the disk
// around it: an entry for the volume in the MBR, or a GUID partition table
// (GPT) behind a protective MBR, as UEFI lays it out.
#pragma once

#include "host/host.h"
#include "record/guid.h"
#include "record/partition.h"
#include "writer/container.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct BuildSettings;
struct VolumeLayout;

/// The MBR record of the volume `layout` describes, active, of type
/// `type`. The CHS fields are fixed: start 0/1/1, end 1023/254/63.
PartitionEntry makepartitionentry(const VolumeLayout& layout, uint8_t type);

/// CRC-32 as the GPT checks its header and entries with (the ISO-HDLC
/// polynomial, reflected, all ones in and out), over n bytes.
uint32_t crc32(const void* data, size_t n);

extern const Guid efisystempartition;  // gpttype::esp
extern const Guid basicdatapartition;  // gpttype::basicdata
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
    bool inextended = false;  // an EBR, which the extended partition holds
};

/// The most logical partitions an MBR's extended partition holds here:
/// numbered from 5, up to 60, the most fdisk and sfdisk read.
constexpr size_t maxlogicalpartitions = 56;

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

    /// The stretches the table describes as holding partitions and its own
    /// sectors, which nothing else may lie in: the MBR's extended
    /// partition, from its first EBR to the end of its last logical
    /// partition.
    virtual std::vector<DiskExtent> containers(const VolumeLayout&) const { return {}; }

    /// Whether further partition `partition` (from 0, in the order of the
    /// lines) is a logical one, with an EBR in front of it: under an MBR,
    /// the fourth and later of five or more.
    virtual bool islogical(size_t) const { return false; }

    /// The number readers give further partition `partition` (from 0): 2
    /// for the first, the volume being 1; logical partitions from 5.
    uint32_t number(size_t partition) const {
        return static_cast<uint32_t>(partition + (islogical(partition) ? 3 : 2));
    }

    /// The most sectors of a disk the table describes.
    virtual uint64_t maxsectors() const { return UINT32_MAX; }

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
