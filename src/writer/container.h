// The disk image container: the output opened, the MBR copy, the partition
// table and the boot sector file at the partition start, and the image's
// final length.
#pragma once

#include "host/host.h"
#include "record/le.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct BuildSettings;
struct VolumeLayout;
class PartitionTable;
struct MbrSource;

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

/// Opens `image`: with an MBR file a new file that will replace the output,
/// holding a copy of the MBR file; without a partition table a new file
/// too, since there is no table to keep; else the existing output, locked. Has `table` write the partition table for the volume `layout`
/// describes, writes the boot sector file (at most the reserved area) and
/// both boot signatures. Every input is opened and measured first: the
/// MBR file `mbr` by the disk's placement, which leaves it open (one it
/// could not open or measure is "could not copy"); a disk written in place
/// whose logical sectors are not the volume's is refused ("device sector
/// size"), as is one shorter than the image ("device too small"); a longer
/// one is the image whole: `layout`'s length becomes the device's, which
/// the table, the map and the block map then describe. Returns false after
/// printing the line of the first failure; a replacement is then discarded.
bool opencontainer(const BuildSettings& settings, const PartitionTable& table, VolumeLayout& layout,
                   MbrSource& mbr, DiskImage& image);

/// Brings the image to `imagelength` bytes when it is shorter, puts a
/// replacement in the output's place, and closes it. A longer image keeps
/// its length.
bool closecontainer(HostFile& image, uint64_t imagelength);
