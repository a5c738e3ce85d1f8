#include "writer/bootrecords.h"

#include "tree/geometry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

Bpb makebpb(const PartitionEntry& pat0, uint32_t fatsz, const std::string& label, uint32_t volumeid) {
    Bpb bootsect{};
    std::memcpy(bootsect.BS_OEMName, "MSWIN4.1", 8);
    bootsect.BPB_BytsPerSec = BPB_BytsPerSec;
    bootsect.BPB_SecPerClus = BPB_SecPerClus;
    bootsect.BPB_RsvdSecCnt = BPB_RsvdSecCnt;
    bootsect.BPB_NumFATs = BPB_NumFATs;
    bootsect.BPB_Media = BPB_Media;
    bootsect.BPB_SecPerTrk = BPB_SecPerTrk;
    bootsect.BPB_NumHeads = BPB_NumHeads;
    // taken from the partition entry, so that the two always agree
    bootsect.BPB_HiddSec = static_cast<uint32_t>(pat0.firstsector);
    bootsect.BPB_TotSec32 = static_cast<uint32_t>(pat0.sectors);
    bootsect.BPB_FATSz32 = fatsz;
    bootsect.BPB_RootClus = BPB_RootClus;
    bootsect.BPB_FSInfo = BPB_FSInfo;
    bootsect.BPB_BkBootSec = BPB_BkBootSec;
    bootsect.BS_DrvNum = 0x80;
    bootsect.BS_BootSig = 0x29;
    bootsect.BS_VolID = volumeid;  // never from a clock, so that images are reproducible
    std::memcpy(bootsect.BS_VolLab, label.empty() ? "NO NAME    " : label.data(), 11);
    std::memcpy(bootsect.BS_FilSysType, "FAT32   ", 8);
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

bool writebootrecords(const PartitionEntry& pat0, uint32_t fatsz, uint32_t bootsectlength, const std::string& label,
                      uint32_t volumeid, HostFile& of, Bpb& bootsect, FsInfo& fsi, uint32_t& FirstDataSector) {
    bootsect = makebpb(pat0, fatsz, label, volumeid);
    const uint64_t partitionstart = static_cast<uint64_t>(bootsect.BPB_BytsPerSec) * bootsect.BPB_HiddSec;
    if (!imagewrite(of, partitionstart + bpbsectoroffset, &bootsect, sizeof bootsect))
        return false;
    fsi = makefsinfo();
    const uint64_t fsinfopos =
        (static_cast<uint64_t>(bootsect.BPB_FSInfo) + bootsect.BPB_HiddSec) * bootsect.BPB_BytsPerSec;
    if (!imagewrite(of, fsinfopos, &fsi, sizeof fsi))
        return false;
    // The backup boot sector and its two followers copy sectors 0 to 2 as
    // they now stand. A longer boot sector file owns those sectors: its boot
    // code matters more than the copy.
    if (bootsectlength <= backupend) {
        // what lies past the image's present end reads as zero
        uint8_t sectors[backupsectors * BPB_BytsPerSec] = {};
        uint64_t imageend = 0;
        if (!of.length(imageend) ||
            !of.readat(partitionstart, sectors, std::min<uint64_t>(sizeof sectors, imageend - partitionstart))) {
            std::printf("could not read %s\n", of.path().c_str());
            return false;
        }
        const uint64_t backuppos = partitionstart + static_cast<uint64_t>(bootsect.BPB_BkBootSec) * bootsect.BPB_BytsPerSec;
        if (!imagewrite(of, backuppos, sectors, sizeof sectors))
            return false;
    }
    FirstDataSector = bootsect.BPB_RsvdSecCnt + bootsect.BPB_HiddSec + bootsect.BPB_NumFATs * bootsect.BPB_FATSz32;
    std::printf("FirstDataSector = 0x%X\n", FirstDataSector);
    std::printf("FirstDataSector * 512 = %08X\n", bootsect.BPB_BytsPerSec * FirstDataSector);
    return true;
}
