#include "writer/bootrecords.h"

#include "report/report.h"
#include "tree/geometry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The image sector of the data area's first cluster and its byte offset,
// with as many digits as the offset needs, eight at least.
void printfirstdatasector(const VolumeLayout& layout) {
    reportline("FirstDataSector = 0x%X\n", layout.firstdatasector);
    reportline("FirstDataSector * %u = %08llX\n", static_cast<unsigned>(layout.sectorbytes),
                static_cast<unsigned long long>(layout.sectorpos(layout.firstdatasector)));
}

}  // namespace

std::string volumelabel(const std::string& label) { return label.empty() ? "NO NAME    " : label; }

namespace {

// The fields the FAT32 and the FAT12/16 parameter blocks share, under the
// same names at their own offsets.
template <class Block>
void setsharedfields(Block& bootsect, const VolumeLayout& layout, const std::string& label, uint32_t volumeid) {
    std::memcpy(bootsect.BS_OEMName, "MSWIN4.1", 8);
    bootsect.BPB_BytsPerSec = static_cast<uint16_t>(layout.sectorbytes);
    bootsect.BPB_SecPerClus = static_cast<uint8_t>(layout.sectorspercluster());
    bootsect.BPB_RsvdSecCnt = static_cast<uint16_t>(layout.reservedsectors);
    bootsect.BPB_NumFATs = static_cast<uint8_t>(layout.numfats);
    bootsect.BPB_Media = layout.media;
    bootsect.BPB_SecPerTrk = layout.sectorspertrack;
    bootsect.BPB_NumHeads = layout.heads;
    bootsect.BPB_HiddSec = layout.firstsector;
    bootsect.BS_DrvNum = layout.drivenumber;
    bootsect.BS_BootSig = 0x29;
    bootsect.BS_VolID = volumeid;  // never from a clock, so that images are reproducible
    std::memcpy(bootsect.BS_VolLab, volumelabel(label).data(), sizeof bootsect.BS_VolLab);
    std::memcpy(bootsect.BS_FilSysType, filsystype(layout.fattype), sizeof bootsect.BS_FilSysType);
}

}  // namespace

Bpb makebpb(const VolumeLayout& layout, const std::string& label, uint32_t volumeid) {
    Bpb bootsect{};
    setsharedfields(bootsect, layout, label, volumeid);
    bootsect.BPB_TotSec32 = layout.sectors;
    bootsect.BPB_FATSz32 = layout.fatsz;
    bootsect.BPB_RootClus = layout.firstdatacluster;  // the walk hands the root the first cluster
    bootsect.BPB_FSInfo = static_cast<uint16_t>(layout.fsinfosector);
    bootsect.BPB_BkBootSec = static_cast<uint16_t>(layout.backupbootsector);
    return bootsect;
}

Bpb16 makebpb16(const VolumeLayout& layout, const std::string& label, uint32_t volumeid) {
    Bpb16 bootsect{};
    setsharedfields(bootsect, layout, label, volumeid);
    bootsect.BPB_RootEntCnt = static_cast<uint16_t>(layout.rootentries);
    // one of the two counts holds the sectors, the other is 0
    if (layout.sectors <= UINT16_MAX)
        bootsect.BPB_TotSec16 = static_cast<uint16_t>(layout.sectors);
    else
        bootsect.BPB_TotSec32 = layout.sectors;
    bootsect.BPB_FATSz16 = static_cast<uint16_t>(layout.fatsz);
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
    const uint64_t partitionstart = layout.partitionpos();
    if (!layout.hasfsinfo()) {
        const Bpb16 bootsect = makebpb16(layout, settings.label, settings.volumeid);
        if (!imagewrite(file, partitionstart + bpbsectoroffset, &bootsect, sizeof bootsect))
            return false;
        printfirstdatasector(layout);
        return true;
    }
    const Bpb bootsect = makebpb(layout, settings.label, settings.volumeid);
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
            reportline("could not read %s\n", file.path().c_str());
            return false;
        }
        if (!imagewrite(file, backuppos, sectors.data(), sectors.size()))
            return false;
    }
    printfirstdatasector(layout);
    return true;
}
