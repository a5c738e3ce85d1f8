#include "writer/bootrecords.h"

#include "tree/geometry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The disk geometry that BIOS calls by cylinder, head and sector assume:
// the largest, as on any disk of this size.
constexpr uint16_t sectorspertrack = 63;
constexpr uint16_t heads = 255;

}  // namespace

std::string volumelabel(const std::string& label) { return label.empty() ? "NO NAME    " : label; }

Bpb makebpb(const VolumeLayout& layout, const std::string& label, uint32_t volumeid) {
    Bpb bootsect{};
    std::memcpy(bootsect.BS_OEMName, "MSWIN4.1", 8);
    bootsect.BPB_BytsPerSec = static_cast<uint16_t>(layout.sectorbytes);
    bootsect.BPB_SecPerClus = static_cast<uint8_t>(layout.sectorspercluster());
    bootsect.BPB_RsvdSecCnt = static_cast<uint16_t>(layout.reservedsectors);
    bootsect.BPB_NumFATs = static_cast<uint8_t>(layout.numfats);
    bootsect.BPB_Media = layout.media;
    bootsect.BPB_SecPerTrk = sectorspertrack;
    bootsect.BPB_NumHeads = heads;
    bootsect.BPB_HiddSec = layout.firstsector;
    bootsect.BPB_TotSec32 = layout.sectors;
    bootsect.BPB_FATSz32 = layout.fatsz;
    bootsect.BPB_RootClus = layout.firstdatacluster;  // the walk hands the root the first cluster
    bootsect.BPB_FSInfo = static_cast<uint16_t>(layout.fsinfosector);
    bootsect.BPB_BkBootSec = static_cast<uint16_t>(layout.backupbootsector);
    bootsect.BS_DrvNum = 0x80;
    bootsect.BS_BootSig = 0x29;
    bootsect.BS_VolID = volumeid;  // never from a clock, so that images are reproducible
    std::memcpy(bootsect.BS_VolLab, volumelabel(label).data(), sizeof bootsect.BS_VolLab);
    std::memcpy(bootsect.BS_FilSysType, filsystype(layout.fattype), sizeof bootsect.BS_FilSysType);
    return bootsect;
}

FsInfo makefsinfo() {
    FsInfo fsi{};
    fsi.FSI_LeadSig = 0x41615252;
    fsi.FSI_StrucSig = 0x61417272;
    fsi.FSI_Free_Count = 0xFFFFFFFF;
    fsi.FSI_Nxt_Free = 0xFFFFFFFF;
    fsi.FSI_TrailSig = 0xAA550000;
    return fsi;
}

bool writebootrecords(const BuildSettings& settings, const VolumeLayout& layout, DiskImage& image) {
    HostFile& file = image.file;
    const Bpb bootsect = makebpb(layout, settings.label, settings.volumeid);
    const uint64_t partitionstart = layout.partitionpos();
    if (!imagewrite(file, partitionstart + bpbsectoroffset, &bootsect, sizeof bootsect))
        return false;
    const FsInfo fsi = makefsinfo();
    if (!imagewrite(file, layout.volumepos(layout.fsinfosector), &fsi, sizeof fsi))
        return false;
    // The backup boot sector and its two followers copy sectors 0 to 2 as
    // they now stand. A boot sector file that reaches past the backup's
    // first byte owns those sectors: its boot code matters more than the copy.
    const uint64_t backuppos = layout.volumepos(layout.backupbootsector);
    if (image.bootsectorbytes <= backuppos - partitionstart) {
        // what lies past the image's present end reads as zero
        std::vector<uint8_t> sectors(static_cast<size_t>(backupsectors) * layout.sectorbytes);
        uint64_t imageend = 0;
        if (!file.length(imageend) ||
            !file.readat(partitionstart, sectors.data(), std::min<uint64_t>(sectors.size(), imageend - partitionstart))) {
            std::printf("could not read %s\n", file.path().c_str());
            return false;
        }
        if (!imagewrite(file, backuppos, sectors.data(), sectors.size()))
            return false;
    }
    std::printf("FirstDataSector = 0x%X\n", layout.firstdatasector);
    std::printf("FirstDataSector * 512 = %08X\n", static_cast<uint32_t>(layout.sectorpos(layout.firstdatasector)));
    return true;
}
