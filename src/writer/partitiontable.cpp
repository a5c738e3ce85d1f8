#include "writer/partitiontable.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "writer/bootrecords.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

Guid guidof(const char* text) {
    Guid guid{};
    parseguid(text, guid);
    return guid;
}

// The 256 remainders of the reflected polynomial, one for each byte.
std::array<uint32_t, 256> crctable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// The MBR's table: the volume's record first, the MBR file's other three kept.
class MbrTable : public PartitionTable {
public:
    explicit MbrTable(uint8_t type) : type_(type) {}
    uint32_t trailingsectors() const override { return 0; }
    uint64_t mbrbytes() const override { return UINT64_MAX; }
    bool write(HostFile& image, const VolumeLayout& layout, uint64_t) const override {
        const PartitionEntry volume = makepartitionentry(layout, type_ != 0 ? type_ : defaultparttype(layout));
        return imagewrite(image, partitiontableoffset, &volume, sizeof volume) && writesignature(image, 0);
    }

private:
    uint8_t type_;
};

// A volume from sector 0, as on a floppy: no table at all, the boot
// sector is the disk's first sector.
class NoTable : public PartitionTable {
public:
    uint32_t trailingsectors() const override { return 0; }
    uint64_t mbrbytes() const override { return 0; }
    bool write(HostFile&, const VolumeLayout&, uint64_t) const override { return true; }
};

class Gpt : public PartitionTable {
public:
    Gpt(const Guid& type, const char* name, uint32_t volumeid, const std::string& vollab, const Guid* disk,
        uint32_t sectorbytes)
        : type_(type), name_(name), volumeid_(volumeid), vollab_(vollab), hasdisk_(disk != nullptr),
          disk_(disk ? *disk : Guid{}), sectorbytes_(sectorbytes), entrysectors_(gptentrybytes / sectorbytes) {}

    // the backup entries and header after the volume
    uint32_t trailingsectors() const override { return entrysectors_ + 1; }
    // the header follows at sector 1
    uint64_t mbrbytes() const override { return sectorbytes_; }

    bool write(HostFile& image, const VolumeLayout& layout, uint64_t disksectors) const override {
        // the protective MBR: one entry, the other three zero
        uint8_t table[4 * sizeof(PartitionEntry)] = {};
        const PartitionEntry protective = makeprotectiveentry(disksectors);
        std::memcpy(table, &protective, sizeof protective);
        if (!imagewrite(image, partitiontableoffset, table, sizeof table) || !writesignature(image, 0))
            return false;

        const Guid disk = hasdisk_ ? disk_ : makediskguid(volumeid_, vollab_, layout.firstsector, layout.sectors);
        std::vector<uint8_t> entries(gptentrybytes);
        const GptEntry entry = makegptentry(type_, makepartitionguid(disk), layout.firstsector, layout.sectors, name_);
        std::memcpy(entries.data(), &entry, sizeof entry);
        const uint32_t entriescrc = crc32(entries.data(), entries.size());

        // the primary copy: header at LBA 1, entries from LBA 2; the backup:
        // entries, then the header in the disk's last sector
        const uint64_t last = disksectors - 1;
        const uint64_t copies[2][2] = {{1, 2}, {last, last - entrysectors_}};
        for (const auto& copy : copies) {
            std::vector<uint8_t> sector(layout.sectorbytes);
            const GptHeader header = makegptheader(copy[0], disksectors, copy[1], entrysectors_, disk, entriescrc);
            std::memcpy(sector.data(), &header, sizeof header);
            if (!imagewrite(image, layout.sectorpos(copy[0]), sector.data(), sector.size()) ||
                !imagewrite(image, layout.sectorpos(copy[1]), entries.data(), entries.size()))
                return false;
        }
        return true;
    }

private:
    Guid type_;
    const char* name_;
    uint32_t volumeid_;
    std::string vollab_;
    bool hasdisk_;
    Guid disk_;
    uint32_t sectorbytes_;
    uint32_t entrysectors_;
};

}  // namespace

const Guid efisystempartition = guidof("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid basicdatapartition = guidof("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid diskguidnamespace = guidof("835886AC-3B31-4C20-AD21-280C7811B853");

uint32_t crc32(const void* data, size_t n) {
    static const std::array<uint32_t, 256> table = crctable();
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFF;
}

Guid makediskguid(uint32_t volumeid, const std::string& vollab, uint32_t firstsector, uint32_t sectors) {
    char name[64];
    std::snprintf(name, sizeof name, "%08X|%.11s|%u|%u", static_cast<unsigned>(volumeid), vollab.c_str(),
                  static_cast<unsigned>(firstsector), static_cast<unsigned>(sectors));
    return nameguid(diskguidnamespace, name);
}

Guid makepartitionguid(const Guid& disk) { return nameguid(disk, "1"); }

PartitionEntry makepartitionentry(const VolumeLayout& layout, uint8_t type) {
    PartitionEntry entry{};
    entry.BootIndicator = 0x80;
    const uint8_t start[3] = {0x01, 0x01, 0x00};  // head 1, sector 1, cylinder 0
    const uint8_t end[3] = {0xFE, 0xFF, 0xFF};    // the largest: head 254, sector 63, cylinder 1023
    std::memcpy(entry.StartingCHS, start, sizeof start);
    entry.OSType = type;
    std::memcpy(entry.EndingCHS, end, sizeof end);
    entry.StartingLBA = layout.firstsector;
    entry.SizeInLBA = layout.sectors;
    return entry;
}

PartitionEntry makeprotectiveentry(uint64_t imagesectors) {
    PartitionEntry entry{};
    entry.BootIndicator = 0x00;  // UEFI wants it inactive
    const uint8_t start[3] = {0x00, 0x02, 0x00};  // LBA 1
    const uint8_t end[3] = {0xFF, 0xFF, 0xFF};
    std::memcpy(entry.StartingCHS, start, sizeof start);
    entry.OSType = protectivetype;
    std::memcpy(entry.EndingCHS, end, sizeof end);
    entry.StartingLBA = 1;
    entry.SizeInLBA = static_cast<uint32_t>(std::min<uint64_t>(imagesectors - 1, UINT32_MAX));
    return entry;
}

GptEntry makegptentry(const Guid& type, const Guid& unique, uint64_t firstsector, uint64_t sectors,
                      const char* name) {
    GptEntry entry{};
    entry.PartitionTypeGUID = type;
    entry.UniquePartitionGUID = unique;
    entry.StartingLBA = firstsector;
    entry.EndingLBA = firstsector + sectors - 1;
    entry.Attributes = legacybiosbootable;
    for (size_t i = 0; name[i] != '\0' && i < 36; ++i)
        entry.PartitionName[i] = static_cast<uint8_t>(name[i]);
    return entry;
}

GptHeader makegptheader(uint64_t mylba, uint64_t imagesectors, uint64_t entrylba, uint64_t entrysectors,
                        const Guid& disk, uint32_t entriescrc) {
    const uint64_t last = imagesectors - 1;
    GptHeader header{};
    std::memcpy(header.Signature, "EFI PART", 8);
    header.Revision = 0x00010000;
    header.HeaderSize = sizeof header;
    header.MyLBA = mylba;
    header.AlternateLBA = mylba == 1 ? last : 1;
    header.FirstUsableLBA = 2 + entrysectors;
    header.LastUsableLBA = last - entrysectors - 1;
    header.DiskGUID = disk;
    header.PartitionEntryLBA = entrylba;
    header.NumberOfPartitionEntries = gptentries;
    header.SizeOfPartitionEntry = sizeof(GptEntry);
    header.PartitionEntryArrayCRC32 = entriescrc;
    header.HeaderCRC32 = crc32(&header, sizeof header);  // taken while the field is still zero
    return header;
}

uint8_t defaultparttype(const VolumeLayout& layout) {
    switch (layout.fattype) {
    case FatType::fat12:
        return parttypefat12;
    case FatType::fat16:
        // the type of old: a FAT16 volume of fewer than 65,536 sectors
        return layout.sectors <= UINT16_MAX ? parttypefat16small : parttypefat16;
    case FatType::fat32:
        break;
    }
    return parttypefat32;
}

std::unique_ptr<PartitionTable> makepartitiontable(const BuildSettings& settings, const VolumeLayout& shape) {
    if (settings.nopartition)
        return std::make_unique<NoTable>();
    if (!settings.gpt)
        return std::make_unique<MbrTable>(settings.parttype);
    const bool basicdata = settings.parttype == parttypefat32 || settings.parttype == parttypefat32lba;
    return std::make_unique<Gpt>(basicdata ? basicdatapartition : efisystempartition,
                                 basicdata ? "Basic data partition" : "EFI system partition", settings.volumeid,
                                 volumelabel(settings.label), settings.hasdiskguid ? &settings.diskguid : nullptr,
                                 shape.sectorbytes);
}
