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
    uint8_t type;           // 4: 0x0B, FAT32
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
/// The boot sector file may fill the partition's reserved area, no more.
constexpr uint64_t maxbootsectorbytes = 128 * 512;

/// The one partition entry for a partition of `totsec32` sectors at sector
/// BPB_HiddSec, active, of type `type`. The CHS fields are fixed: start
/// 0/1/1, end 1023/254/63.
PartitionEntry makepartitionentry(uint32_t totsec32, uint8_t type = 0x0B);

/// Writes n bytes at image byte pos; on failure prints "could not write".
bool imagewrite(HostFile& of, uint64_t pos, const void* data, size_t n);

/// Writes the boot signature 55 AA at the end of the 512-byte sector that
/// starts at image byte `pos`.
bool writesignature(HostFile& of, uint64_t pos);

/// Refuses a definition without an output, and an output that is the definition file, the MBR or the boot
/// sector, which the MBR copy or the image would overwrite (the tree
/// building refuses it as a file to place), and one that is standard
/// output or standard error, where the report lines go. Prints its line on
/// refusal, the last of those `heldlinesdestination` then sends on.
bool checkoutfile(const BuildSettings& settings, const std::string& defpath);

/// Where the lines held back go when the run ends before its output is
/// checked, or is refused there: onto standard output unless that is the
/// output, else onto standard error unless that is the output too, else
/// nowhere. Before the definition has named its output (`outfileknown`
/// false), any file or disk may be it: only a standard error that is
/// neither (a terminal, a pipe) takes them.
HeldLinesTo heldlinesdestination(const std::string& outfile, bool outfileknown);

/// Opens the image as `of`: with an MBR file a new file that will replace
/// the output, holding a copy of the MBR file; without one the existing
/// output, locked. Sets `pat0` to the volume's entry, has `table` write the
/// partition table for it, writes the boot sector file and both boot
/// signatures, and gives the boot sector file's length. Every input is
/// opened and measured first, and an MBR file longer than `table` leaves
/// whole is refused ("mbr too large for gpt"), as is a disk written in
/// place that is shorter than the image ("device too small"); on a longer
/// one the table describes the whole disk. Returns false after printing
/// the line of the first failure; a replacement is then discarded.
bool opencontainer(const BuildSettings& settings, const PartitionTable& table, const VolumeLayout& layout,
                   HostFile& of, PartitionEntry& pat0, uint32_t& bootsectlength);

/// Brings the image to `imagelength` bytes when it is shorter, puts a
/// replacement in the output's place, and closes it. A longer image keeps
/// its length.
bool closecontainer(HostFile& of, uint64_t imagelength);
