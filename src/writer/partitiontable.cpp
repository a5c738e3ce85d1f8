#include "writer/partitiontable.h"

#include "deffile/deffile.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/bootrecords.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// The parse result is not looked at, so the text has to be a well-formed GUID.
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
        // One step for each bit, lowest first, so that crc32 can take a whole byte with a single
        // lookup. Entry 0 stays 0.
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// The line of a table that cannot describe the disk.
bool refuse(const char* format, const PartitionLine& line) {
    reportline(format, line.typetext.c_str(), line.lineno);
    return false;
}

// The lines that only a GPT gives a meaning to, refused on a disk without
// one.
bool refusegptlines(const BuildSettings& settings) {
    if (!settings.hybrid.empty()) {
        reportline("error hybrid without gpt line %d\n", settings.hybridline);
        return false;
    }
    if (settings.hasvolumeattrs || settings.hasvolumeguid) {
        reportline("error %s without gpt\n", settings.hasvolumeattrs ? "volumeattrs" : "volumeguid");
        return false;
    }
    for (const PartitionLine& line : settings.partitions) {
        if (line.hasattributes || line.hasguid) {
            reportline("error %s without gpt line %d\n", line.hasattributes ? "attrs" : "guid", line.lineno);
            return false;
        }
    }
    return true;
}

// The disk signature at byte 440, where a disksig line gives one; the MBR
// file's bytes stay there otherwise.
bool writedisksig(HostFile& image, const BuildSettings& settings) {
    constexpr uint64_t disksigoffset = 440;
    le32 signature;
    signature = settings.disksig;
    return !settings.hasdisksig || imagewrite(image, disksigoffset, &signature, sizeof signature);
}

// The further partition an active word marks, as its index; -1 for none.
int activepartition(const std::vector<PartitionLine>& further) {
    const auto found = std::find_if(further.begin(), further.end(), [](const PartitionLine& p) { return p.active; });
    return found == further.end() ? -1 : static_cast<int>(found - further.begin());
}

// The MBR's table: the volume's record first. Without partition lines the
// MBR file's other three are kept; with them the table is the definition's
// alone, the further partitions' records after the volume's and the rest
// zero. The volume's record is the active one unless an active word gives
// the flag to another.
// Of five partitions or more, the fourth and later are logical ones:
// the fourth record is the extended partition that holds them, and each
// has an EBR of its own in front of it, as fdisk writes them: the EBR's
// first record the logical partition, counted from the EBR, its second the
// link to the next EBR, counted from the extended partition's start.
class MbrTable : public PartitionTable {
public:
    explicit MbrTable(const BuildSettings& settings)
        : settings_(settings), type_(settings.parttype), further_(settings.partitions) {}
    uint32_t trailingsectors() const override { return 0; }
    uint64_t mbrbytes() const override { return UINT64_MAX; }

    std::vector<DiskExtent> extents(const VolumeLayout& layout) const override {
        std::vector<DiskExtent> extents{{0, 1, "the mbr"}};
        for (size_t i = firstlogical; islogical(i) && i < layout.partitions.size(); ++i)
            extents.push_back({layout.partitions[i].ebrsector, 1, "the ebr of partition " + std::to_string(number(i)),
                               true});
        return extents;
    }

    // from the first EBR to the end of the last logical partition; where
    // offsets put them out of order, over all of them, which the check
    // then refuses
    std::vector<DiskExtent> containers(const VolumeLayout& layout) const override {
        if (!islogical(firstlogical))
            return {};
        uint64_t first = UINT64_MAX, end = 0;
        for (size_t i = firstlogical; i < layout.partitions.size(); ++i) {
            first = std::min(first, layout.partitions[i].ebrsector);
            end = std::max(end, layout.partitions[i].firstsector + layout.partitions[i].sectors);
        }
        return {{first, end - first, "the extended partition"}};
    }

    bool islogical(size_t partition) const override {
        return further_.size() + 1 > mbrrecords && partition >= firstlogical;
    }

    // the records' 32-bit LBAs hold every sector: the placement refuses an
    // image past 2^32 sectors
    bool check(const VolumeLayout& layout) const override {
        if (!refusegptlines(settings_))
            return false;
        // MBR boot code boots from the MBR's own four records alone
        const int active = activepartition(further_);
        if (active >= 0 && islogical(static_cast<size_t>(active))) {
            reportline("error active on a logical partition line %d\n", further_[active].lineno);
            return false;
        }
        for (size_t i = 0; i < further_.size(); ++i) {
            const PartitionLine& line = further_[i];
            if (i >= firstlogical + maxlogicalpartitions) {
                reportline("error more than %u logical partitions for an mbr line %d\n",
                           static_cast<unsigned>(maxlogicalpartitions), line.lineno);
                return false;
            }
            if (line.mbrtype == 0)
                return refuse("error partition type %s is no mbr type line %d\n", line);
            // the chain runs forward from the extended partition's start
            if (islogical(i) && i > firstlogical) {
                const VolumeLayout::Partition& before = layout.partitions[i - 1];
                if (layout.partitions[i].ebrsector < before.firstsector + before.sectors) {
                    reportline("error logical partition %u lies before partition %u line %d\n",
                               static_cast<unsigned>(number(i)), static_cast<unsigned>(number(i - 1)),
                               line.lineno);
                    return false;
                }
            }
        }
        return true;
    }

    bool write(HostFile& image, const VolumeLayout& layout, uint64_t) const override {
        const int active = activepartition(further_);
        PartitionEntry volume = makepartitionentry(layout, type_ != 0 ? type_ : defaultparttype(layout));
        if (active >= 0)
            volume.BootIndicator = 0x00;
        if (!imagewrite(image, partitiontableoffset, &volume, sizeof volume))
            return false;
        if (!further_.empty()) {
            PartitionEntry records[mbrrecords - 1] = {};
            for (size_t i = 0; i < further_.size() && !islogical(i); ++i)
                records[i] = makefurtherentry(layout.partitions[i].firstsector, layout.partitions[i].sectors,
                                              further_[i].mbrtype);
            if (active >= 0)
                records[active].BootIndicator = 0x80;
            for (const DiskExtent& extended : containers(layout))
                records[firstlogical] = makefurtherentry(extended.first, extended.sectors, extendedlbatype);
            if (!imagewrite(image, partitiontableoffset + sizeof volume, records, sizeof records))
                return false;
        }
        for (size_t i = firstlogical; islogical(i) && i < further_.size(); ++i)
            if (!writeebr(image, layout, i))
                return false;
        return writedisksig(image, settings_) && writesignature(image, 0);
    }

private:
    static constexpr size_t mbrrecords = 4;
    const BuildSettings& settings_;
    // the further partition in the fourth record, or the first logical one
    static constexpr size_t firstlogical = mbrrecords - 2;

    // The EBR of logical partition `i`: its whole sector, the two records
    // and the signature, the rest zero. CHS fields count from the disk's
    // start, LBAs from the EBR and from the extended partition.
    bool writeebr(HostFile& image, const VolumeLayout& layout, size_t i) const {
        const VolumeLayout::Partition& partition = layout.partitions[i];
        PartitionEntry records[2] = {};
        records[0] = makefurtherentry(partition.firstsector, partition.sectors, further_[i].mbrtype);
        records[0].StartingLBA = static_cast<uint32_t>(partition.firstsector - partition.ebrsector);
        if (i + 1 < further_.size()) {
            const VolumeLayout::Partition& next = layout.partitions[i + 1];
            records[1] = makefurtherentry(next.ebrsector, next.firstsector + next.sectors - next.ebrsector,
                                          extendedtype);
            records[1].StartingLBA = static_cast<uint32_t>(next.ebrsector - layout.partitions[firstlogical].ebrsector);
        }
        std::vector<uint8_t> sector(layout.sectorbytes);
        std::memcpy(sector.data() + partitiontableoffset, records, sizeof records);
        const uint64_t pos = layout.sectorpos(partition.ebrsector);
        return imagewrite(image, pos, sector.data(), sector.size()) && writesignature(image, pos);
    }

    uint8_t type_;
    const std::vector<PartitionLine>& further_;
};

// A volume from sector 0, as on a floppy: no table at all, the boot
// sector is the disk's first sector.
class NoTable : public PartitionTable {
public:
    explicit NoTable(const BuildSettings& settings) : settings_(settings) {}
    uint32_t trailingsectors() const override { return 0; }
    uint64_t mbrbytes() const override { return 0; }
    std::vector<DiskExtent> extents(const VolumeLayout&) const override { return {}; }
    // the partition lines and partstart are refused beside nopartition with the shape
    bool check(const VolumeLayout&) const override {
        if (settings_.hasdisksig) {
            reportline("error nopartition beside disksig\n");
            return false;
        }
        return refusegptlines(settings_);
    }
    bool write(HostFile&, const VolumeLayout&, uint64_t) const override { return true; }

private:
    const BuildSettings& settings_;
};

class Gpt : public PartitionTable {
public:
    Gpt(const Guid& type, const char* name, const BuildSettings& settings, uint32_t sectorbytes)
        : settings_(settings), type_(type), name_(name), volumeid_(settings.volumeid),
          vollab_(volumelabel(settings.label)),
          hasdisk_(settings.hasdiskguid), disk_(settings.diskguid), further_(settings.partitions),
          sectorbytes_(sectorbytes), entrysectors_(gptentrybytes / sectorbytes),
          entrylba_(settings.hasgptentries ? settings.gptentrylba : 2) {}

    // the backup entries and header after the volume
    uint32_t trailingsectors() const override { return entrysectors_ + 1; }
    // 64-bit LBAs: as many as the image's 63-bit byte positions reach
    uint64_t maxsectors() const override { return (UINT64_MAX >> 1) / sectorbytes_; }
    // the header follows at sector 1
    uint64_t mbrbytes() const override { return sectorbytes_; }

    // The backup is counted from the image's end here but from `disksectors` in write; the two
    // agree when the disk is as long as the image. With 512-byte sectors and last = 132386 the
    // backup entries take 132354 to 132385.
    std::vector<DiskExtent> extents(const VolumeLayout& layout) const override {
        const uint64_t last = layout.imagesectors() - 1;
        return {{0, 1, "the protective mbr"},
                {1, 1, "the gpt header"},
                {entrylba_, entrysectors_, "the gpt entries"},
                {last - entrysectors_, entrysectors_, "the backup gpt entries"},
                {last, 1, "the backup gpt header"}};
    }

    bool check(const VolumeLayout& layout) const override {
        // the partitions lie between the primary entries and the backup's
        if (entrylba_ + entrysectors_ > layout.firstsector) {
            reportline("error gptentries %llu lies past partstart %u\n", static_cast<unsigned long long>(entrylba_),
                        static_cast<unsigned>(layout.firstsector));
            return false;
        }
        for (size_t i = 0; i < further_.size(); ++i) {
            if (i + 1 >= gptentries) {
                reportline("error more than %u partitions for a gpt line %d\n", static_cast<unsigned>(gptentries),
                            further_[i].lineno);
                return false;
            }
            if (!further_[i].hasgpttype)
                return refuse("error partition type %s is no gpt type line %d\n", further_[i]);
        }
        return checkhybrid(layout) && checkguids();
    }

    bool write(HostFile& image, const VolumeLayout& layout, uint64_t disksectors) const override {
        // the protective MBR: one entry, the other three zero; or a hybrid one
        PartitionEntry table[4] = {};
        if (settings_.hybrid.empty())
            table[0] = makeprotectiveentry(disksectors);
        else
            hybridentries(layout, table);
        if (!imagewrite(image, partitiontableoffset, table, sizeof table) || !writedisksig(image, settings_) ||
            !writesignature(image, 0))
            return false;

        const Guid disk = hasdisk_ ? disk_ : makediskguid(volumeid_, vollab_, layout.firstsector, layout.sectors);
        std::vector<GptEntry> entries(gptentries);
        entries[0] = makegptentry(type_, settings_.hasvolumeguid ? settings_.volumeguid : makepartitionguid(disk),
                                  layout.firstsector, layout.sectors, name_);
        if (settings_.hasvolumeattrs)
            entries[0].Attributes = settings_.volumeattrs;
        for (size_t i = 0; i < further_.size(); ++i) {
            const PartitionLine& line = further_[i];
            const auto number = static_cast<uint32_t>(i + 2);
            entries[i + 1] = makegptentry(line.gpttype, line.hasguid ? line.guid : makepartitionguid(disk, number),
                                          layout.partitions[i].firstsector, layout.partitions[i].sectors, line.name,
                                          line.attributes);
        }
        const uint32_t entriescrc = crc32(entries.data(), gptentrybytes);

        // the primary copy: header at LBA 1, entries from `entrylba_`; the
        // backup: entries, then the header in the disk's last sector
        const uint64_t last = disksectors - 1;
        const uint64_t copies[2][2] = {{1, entrylba_}, {last, last - entrysectors_}};
        for (const auto& copy : copies) {
            std::vector<uint8_t> sector(layout.sectorbytes);
            const GptHeader header = makegptheader(copy[0], disksectors, copy[1], entrysectors_, disk, entriescrc,
                                                   entrylba_ + entrysectors_);
            std::memcpy(sector.data(), &header, sizeof header);
            if (!imagewrite(image, layout.sectorpos(copy[0]), sector.data(), sector.size()) ||
                !imagewrite(image, layout.sectorpos(copy[1]), entries.data(), gptentrybytes))
                return false;
        }
        return true;
    }

private:
    // The first sector and the sectors of partition `number` (1: the volume).
    static std::pair<uint64_t, uint64_t> extentof(const VolumeLayout& layout, uint32_t number) {
        if (number == 1)
            return {layout.firstsector, layout.sectors};
        return {layout.partitions[number - 2].firstsector, layout.partitions[number - 2].sectors};
    }

    // A hybrid MBR holds each partition the hybrid line names in an entry of
    // its own, which needs an MBR type and a place within the MBR's 32-bit
    // LBAs; an active word needs such an entry too.
    bool checkhybrid(const VolumeLayout& layout) const {
        for (const uint32_t number : settings_.hybrid) {
            if (number > further_.size() + 1) {
                reportline("error no partition %u for hybrid line %d\n", static_cast<unsigned>(number),
                            settings_.hybridline);
                return false;
            }
            if (number >= 2 && further_[number - 2].mbrtype == 0)
                return refuse("error partition type %s is no mbr type line %d\n", further_[number - 2]);
            const auto [first, sectors] = extentof(layout, number);
            if (first + sectors > UINT32_MAX) {
                reportline("error partition %u past the mbr's 2^32 sectors for hybrid line %d\n",
                            static_cast<unsigned>(number), settings_.hybridline);
                return false;
            }
        }
        const int active = activepartition(further_);
        const auto& hybrid = settings_.hybrid;
        if (active >= 0 && std::find(hybrid.begin(), hybrid.end(), static_cast<uint32_t>(active + 2)) == hybrid.end()) {
            reportline("error active without an mbr entry line %d\n", further_[active].lineno);
            return false;
        }
        return true;
    }

    // The GUIDs the lines give are each the disk's or one partition's alone.
    bool checkguids() const {
        std::vector<Guid> given;
        if (hasdisk_)
            given.push_back(disk_);
        if (settings_.hasvolumeguid)
            given.push_back(settings_.volumeguid);
        for (const PartitionLine& line : further_)
            if (line.hasguid)
                given.push_back(line.guid);
        for (size_t i = 0; i < given.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (std::memcmp(&given[i], &given[j], sizeof(Guid)) == 0) {
                    reportline("error guid %s used twice\n", formatguid(given[i]).c_str());
                    return false;
                }
            }
        }
        return true;
    }

    // The hybrid MBR as sgdisk --hybrid writes it: the 0xEE entry first,
    // from LBA 1 to the first sector before the first partition it names,
    // then an entry for each, in the hybrid line's order. The active one is
    // the volume's, or an active word's partition's. The volume's type is
    // the one its MBR table would have.
    void hybridentries(const VolumeLayout& layout, PartitionEntry (&table)[4]) const {
        const int active = activepartition(further_);
        const uint32_t activenumber = active >= 0 ? static_cast<uint32_t>(active + 2) : 1;
        uint64_t lowest = UINT64_MAX;
        for (size_t i = 0; i < settings_.hybrid.size(); ++i) {
            const uint32_t number = settings_.hybrid[i];
            const auto [first, sectors] = extentof(layout, number);
            const uint8_t type = number >= 2              ? further_[number - 2].mbrtype
                                 : settings_.parttype != 0 ? settings_.parttype
                                                          : defaultparttype(layout);
            table[i + 1] = makefurtherentry(first, sectors, type);
            if (number == activenumber)
                table[i + 1].BootIndicator = 0x80;
            lowest = std::min(lowest, first);
        }
        table[0] = makefurtherentry(1, lowest - 1, protectivetype);
    }

    const BuildSettings& settings_;
    Guid type_;
    const char* name_;
    uint32_t volumeid_;
    std::string vollab_;
    bool hasdisk_;
    Guid disk_;
    const std::vector<PartitionLine>& further_;
    uint32_t sectorbytes_;
    uint32_t entrysectors_;
    uint64_t entrylba_;
};

}  // namespace

const Guid efisystempartition = guidof(gpttype::esp);
const Guid basicdatapartition = guidof(gpttype::basicdata);
const Guid diskguidnamespace = guidof("835886AC-3B31-4C20-AD21-280C7811B853");

// The table is built on the first call and kept. For n = 0 the start value and the final xor
// cancel out, which gives 0.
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
    // The name takes at most 8 + 11 + 10 + 10 characters and three bars, 42 in all, so the buffer
    // holds it. Volume ID 0x1234ABCD, label "NO NAME    ", first sector 128 and 132,226 sectors
    // give "1234ABCD|NO NAME    |128|132226". This text is hashed: a change to its format changes
    // the GUIDs.
    std::snprintf(name, sizeof name, "%08X|%.11s|%u|%u", static_cast<unsigned>(volumeid), vollab.c_str(),
                  static_cast<unsigned>(firstsector), static_cast<unsigned>(sectors));
    return nameguid(diskguidnamespace, name);
}

Guid makepartitionguid(const Guid& disk, uint32_t number) { return nameguid(disk, std::to_string(number)); }

PartitionEntry makefurtherentry(uint64_t firstsector, uint64_t sectors, uint8_t type) {
    // cylinder, head and sector of an LBA; past cylinder 1023 the largest
    const auto chs = [](uint64_t lba, uint8_t* out) {
        constexpr uint64_t heads = 255, persector = 63;
        const uint64_t cylinder = lba / (heads * persector);
        // Ten bits hold the cylinder. A cylinder has 255 * 63 = 16,065 sectors, so LBA 16450560 is
        // the first that does not fit.
        if (cylinder > 1023) {
            out[0] = 0xFE;
            out[1] = 0xFF;
            out[2] = 0xFF;
            return;
        }
        // Heads and cylinders count from 0, sectors from 1: LBA 2048 is 32 * 63 + 32, so head 32,
        // sector 33. Cylinder 1023 puts its two high bits into the sector byte as 0xC0.
        out[0] = static_cast<uint8_t>(lba / persector % heads);
        out[1] = static_cast<uint8_t>((lba % persector + 1) | (cylinder >> 8) << 6);
        out[2] = static_cast<uint8_t>(cylinder & 0xFF);
    };
    PartitionEntry entry{};
    entry.BootIndicator = 0x00;
    chs(firstsector, entry.StartingCHS);
    entry.OSType = type;
    // The end is inclusive, so `sectors` must be at least 1.
    chs(firstsector + sectors - 1, entry.EndingCHS);
    entry.StartingLBA = static_cast<uint32_t>(firstsector);
    entry.SizeInLBA = static_cast<uint32_t>(sectors);
    return entry;
}

// The CHS fields do not follow the layout; the LBA fields alone tell where the volume lies.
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
    // The cap has to come before the cast: 2^32 + 100 sectors give 0xFFFFFFFF, where the cast
    // alone would give 99.
    entry.SizeInLBA = static_cast<uint32_t>(std::min<uint64_t>(imagesectors - 1, UINT32_MAX));
    return entry;
}

GptEntry makegptentry(const Guid& type, const Guid& unique, uint64_t firstsector, uint64_t sectors,
                      const char* name) {
    // Widening turns each char into one UTF-16 unit, which is right for ASCII and not for UTF-8
    // beyond it.
    const std::string_view ascii(name);
    return makegptentry(type, unique, firstsector, sectors, std::u16string(ascii.begin(), ascii.end()),
                        legacybiosbootable);
}

GptEntry makegptentry(const Guid& type, const Guid& unique, uint64_t firstsector, uint64_t sectors,
                      std::u16string_view name, uint64_t attributes) {
    GptEntry entry{};
    entry.PartitionTypeGUID = type;
    entry.UniquePartitionGUID = unique;
    entry.StartingLBA = firstsector;
    // Sector 128 and 132,226 sectors give 132353, the volume's own last sector.
    entry.EndingLBA = firstsector + sectors - 1;
    entry.Attributes = attributes;
    // A longer name is cut after 36 units, and one of exactly 36 has no zero behind it.
    for (size_t i = 0; i < name.size() && i < 36; ++i)
        entry.PartitionName[i] = name[i];
    return entry;
}

GptHeader makegptheader(uint64_t mylba, uint64_t imagesectors, uint64_t entrylba, uint64_t entrysectors,
                        const Guid& disk, uint32_t entriescrc, uint64_t firstusable) {
    const uint64_t last = imagesectors - 1;
    GptHeader header{};
    std::memcpy(header.Signature, "EFI PART", 8);
    header.Revision = 0x00010000;
    header.HeaderSize = sizeof header;
    header.MyLBA = mylba;
    // Any LBA but 1 counts as the backup's.
    header.AlternateLBA = mylba == 1 ? last : 1;
    header.FirstUsableLBA = firstusable;
    // The header takes the last sector and the entries lie before it: with last = 132386 and 32
    // entry sectors the last usable one is 132353.
    header.LastUsableLBA = last - entrysectors - 1;
    header.DiskGUID = disk;
    header.PartitionEntryLBA = entrylba;
    header.NumberOfPartitionEntries = gptentries;
    header.SizeOfPartitionEntry = sizeof(GptEntry);
    header.PartitionEntryArrayCRC32 = entriescrc;
    // This has to stay the last assignment, as a field set later would not be in the CRC.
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
        return std::make_unique<NoTable>(settings);
    if (!settings.gpt)
        return std::make_unique<MbrTable>(settings);
    // a FAT type's own partition type: Microsoft's basic data
    const bool basicdata = settings.parttype != 0 && settings.parttype != parttypeefi;
    return std::make_unique<Gpt>(basicdata ? basicdatapartition : efisystempartition,
                                 basicdata ? "Basic data partition" : "EFI system partition", settings,
                                 shape.sectorbytes);
}
