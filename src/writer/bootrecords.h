// The boot records: the BIOS parameter block over the volume's boot sector,
// FAT32's from byte 3 to 89, FAT12's and FAT16's from 3 to 61, and on FAT32
// the FSInfo sector after it and the backup boot sector.
#pragma once

#include "deffile/deffile.h"
#include "host/host.h"
#include "record/bootsector.h"
#include "tree/geometry.h"
#include "writer/container.h"

#include <cstddef>
#include <cstdint>
#include <string>

/// BS_VolLab for the 11-byte `label`: the label itself, or "NO NAME" padded
/// with blanks where there is none.
std::string volumelabel(const std::string& label);

/// The parameter block of the volume `layout` describes, with the 11-byte
/// volume label, or "NO NAME" without one, and the volume ID.
Bpb makebpb(const VolumeLayout& layout, const std::string& label = std::string(),
            uint32_t volumeid = defaultvolumeid);
/// The same for a FAT12 or FAT16 volume.
Bpb16 makebpb16(const VolumeLayout& layout, const std::string& label = std::string(),
                uint32_t volumeid = defaultvolumeid);
FsInfo makefsinfo();

/// Writes the parameter block into `image`; on FAT32 FSInfo, then the
/// backup of the first three partition sectors when the boot sector file
/// placed there leaves room for it; and prints the two FirstDataSector
/// lines, the second with the sector size the volume has.
/// Returns false after printing a failed write.
bool writebootrecords(const BuildSettings& settings, const VolumeLayout& layout, DiskImage& image);
