// The disk image container: the MBR copy with its partition entry, the boot
// sector file at the partition start, and the image's final length.
#pragma once

#include "host/host.h"
#include "record/le.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BuildSettings;
struct VolumeLayout;
class PartitionTable;

/// One entry of the MBR partition table.
struct PartitionEntry {
    uint8_t bootindicator;  // 0: 0x80, active
    uint8_t starthead;      // 1
    uint8_t startsector;    // 2: sector in bits 0-5, cylinder bits 8-9 in bits 6-7
    uint8_t startcylinder;  // 3: cylinder, low 8 bits
    uint8_t type;           // 4: FAT32 or EFI system partition
    uint8_t endhead;        // 5
    uint8_t endsector;      // 6
    uint8_t endcylinder;    // 7
    le32 firstsector;       // 8: LBA of the partition's boot sector
    le32 sectors;           // 12: sectors in the partition
};
static_assert(sizeof(PartitionEntry) == 16);
static_assert(offsetof(PartitionEntry, type) == 4);
static_assert(offsetof(PartitionEntry, firstsector) == 8);
static_assert(offsetof(PartitionEntry, sectors) == 12);

constexpr uint64_t partitiontableoffset = 446;

/// The one partition entry for the volume `layout` describes, active, of
/// type `type`. The CHS fields are fixed: start 0/1/1, end 1023/254/63.
PartitionEntry makepartitionentry(const VolumeLayout& layout, uint8_t type);

/// The image while it is written: the output, open, and the length of the
/// boot sector file placed at the partition's start, whose bytes the boot
/// records leave alone.
struct DiskImage {
    HostFile file;
    uint64_t bootsectorbytes = 0;
};

/// Writes n bytes at image byte pos; on failure prints "could not write".
bool imagewrite(HostFile& image, uint64_t pos, const void* data, size_t n);

/// Writes the boot signature 55 AA at the end of the 512-byte sector that
/// starts at image byte `pos`.
bool writesignature(HostFile& image, uint64_t pos);

/// Refuses a definition without an output, and an output that is the definition file, the MBR or the boot
/// sector, which the MBR copy or the image would overwrite (the tree
/// building refuses it as a file to place), and one that is standard
/// output, where the report lines go: those, held back until now, and the
/// refusal then go to standard error. Prints its line on refusal.
bool checkoutfile(const BuildSettings& settings, const std::string& defpath);

/// Opens `image`: with an MBR file a new file that will replace the output,
/// holding a copy of the MBR file; without one the existing output,
/// locked. Has `table` write the partition table for the volume, writes
/// the boot sector file (at most the reserved area) and both boot
/// signatures. Every input is opened and measured first, and an MBR file
/// longer than `table` leaves whole is refused ("mbr too large for gpt").
/// Returns false after printing the line of the first failure; a
/// replacement is then discarded.
bool opencontainer(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                   DiskImage& image);

/// Brings the image to `imagelength` bytes when it is shorter, puts a
/// replacement in the output's place, and closes it. A longer image keeps
/// its length.
bool closecontainer(HostFile& image, uint64_t imagelength);
