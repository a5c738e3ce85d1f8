#include "writer/partitiontable.h"

#include "writer/disklayout.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "testutil.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the object as it lies in memory, so a comparison covers byte order and field offsets as
// well as values.
std::vector<uint8_t> bytesof(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

void append(std::vector<uint8_t>& bytes, std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

// A text that does not parse fails the test with that text but does not stop it.
Guid guid(const char* text) {
    Guid g{};
    EXPECT_TRUE(parseguid(text, g)) << text;
    return g;
}

// The size 64 volume: 132,226 sectors from sector 128, and the GPT's 33
// after it.
constexpr uint64_t imagesectors = 128 + 132226 + 33;
constexpr uint64_t lastlba = imagesectors - 1;  // 0x20522
// The disk GUID derived for that volume with the default volume ID and the label "NO NAME    ";
// GuidsFollowTheVolume checks it. The partition GUID in entry64 and the CRC constants below follow
// from it.
const char* const diskguid64 = "B4370E48-6A01-5B5C-B7BB-9F2787B2A6C3";

// The entry of that volume as UEFI lays it out.
std::vector<uint8_t> entry64() {
    std::vector<uint8_t> want;
    // A GUID's first three groups are stored with the low byte first, C12A7328 as 28 73 2A C1, and
    // its last eight bytes in the order they are read.
    append(want, {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,  // C12A7328-F81F-11D2-
                  0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}); // BA4B-00A0C93EC93B
    // The version 5 UUID of the name "1" in the namespace of diskguid64.
    append(want, {0xF8, 0x59, 0xDD, 0x0C, 0x88, 0x55, 0xC6, 0x58,  // 0CDD59F8-5588-58C6-
                  0xA4, 0x33, 0xF0, 0x40, 0x7D, 0x66, 0xB2, 0x70}); // A433-F0407D66B270
    append(want, {0x80, 0, 0, 0, 0, 0, 0, 0});                       // StartingLBA 128
    append(want, {0x01, 0x05, 0x02, 0, 0, 0, 0, 0});                 // EndingLBA 132353
    append(want, {0x04, 0, 0, 0, 0, 0, 0, 0});                       // Attributes: legacy BIOS bootable
    // UTF-16 with the low byte first: an ASCII character and then a zero. The 20 characters take
    // 40 bytes from offset 56.
    for (char c : std::string("EFI system partition"))
        append(want, {static_cast<uint8_t>(c), 0});
    // Pads the name with zeros from byte 96 to the full entry.
    want.resize(128);
    return want;
}

TEST(Crc32, PublishedVectors) {
    // the catalogue's check value of CRC-32/ISO-HDLC, and the zlib example
    const struct {
        std::string message;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
        {"", 0},
    };
    // The size leaves out the string's closing zero, so the empty message really passes no bytes.
    for (const auto& c : cases)
        EXPECT_EQ(crc32(c.message.data(), c.message.size()), c.crc) << c.message;
}

// The size field is 0x20482 = 132226 and the start 0x80 = 128, both with the low byte first. No
// trailing sectors are asked for, as an MBR takes none.
TEST(Mbr, PartitionEntryFor64MB) {
    const PartitionEntry entry = makepartitionentry(makelayout(volumeshape(), 65536, 0), parttypefat32);
    const std::vector<uint8_t> want = {0x80, 0x01, 0x01, 0x00, 0x0B, 0xFE, 0xFF, 0xFF,
                                       0x80, 0x00, 0x00, 0x00, 0x82, 0x04, 0x02, 0x00};
    EXPECT_EQ(bytesof(&entry, sizeof entry), want);
}

// Starting at LBA 1, the entry covers one sector less than the disk has: 132,387 - 1 = 0x20522.
TEST(Gpt, ProtectiveEntry) {
    const PartitionEntry entry = makeprotectiveentry(imagesectors);
    const std::vector<uint8_t> want = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF,
                                       0x01, 0x00, 0x00, 0x00, 0x22, 0x05, 0x02, 0x00};
    EXPECT_EQ(bytesof(&entry, sizeof entry), want);
    // a disk beyond 2 TiB: the entry covers what it can; counts whose low 32 bits
    // are small show a cap that a plain truncation would miss
    const struct {
        // The first two rows fit after the 1 is taken off, 2^32 - 1 being just the largest. From
        // the third row on the cap acts: a truncation would give 0 there and 99 in the fourth.
        uint64_t imagesectors;
        uint32_t sectors;
    } large[] = {
        {UINT64_C(0xFFFFFFFF), 0xFFFFFFFEu},
        {UINT64_C(1) << 32, 0xFFFFFFFFu},
        {(UINT64_C(1) << 32) + 1, 0xFFFFFFFFu},
        {(UINT64_C(1) << 32) + 100, 0xFFFFFFFFu},
        {UINT64_C(1) << 33, 0xFFFFFFFFu},
    };
    for (const auto& c : large)
        EXPECT_EQ(static_cast<uint32_t>(makeprotectiveentry(c.imagesectors).SizeInLBA), c.sectors) << c.imagesectors;
}

// The label is passed with its padding to 11 bytes, since the spaces are part of the hashed name.
TEST(Gpt, GuidsFollowTheVolume) {
    // independent values: Python's uuid.uuid5 over the same names
    const Guid disk = makediskguid(defaultvolumeid, "NO NAME    ", 128, 132226);
    EXPECT_EQ(formatguid(disk), diskguid64);
    EXPECT_EQ(formatguid(makepartitionguid(disk)), "0CDD59F8-5588-58C6-A433-F0407D66B270");
    // each input changes it
    const Guid others[] = {
        makediskguid(0x1234ABCD, "NO NAME    ", 128, 132226),
        makediskguid(defaultvolumeid, "MKFATIMG   ", 128, 132226),
        makediskguid(defaultvolumeid, "NO NAME    ", 128, 132227),
    };
    for (const Guid& other : others)
        EXPECT_NE(formatguid(other), diskguid64);
}

// This takes the overload with a char name, which is the one that sets the legacy BIOS bit entry64
// expects.
TEST(Gpt, EntryFor64MB) {
    const GptEntry entry = makegptentry(efisystempartition, makepartitionguid(guid(diskguid64)), 128, 132226,
                                        "EFI system partition");
    EXPECT_EQ(bytesof(&entry, sizeof entry), entry64());
}

// The two copies differ in MyLBA, AlternateLBA and PartitionEntryLBA, and so in HeaderCRC32; the
// other fields are the same in both.
TEST(Gpt, HeadersFor64MB) {
    // the CRCs: zlib's crc32 over these bytes, and over the entry array of
    // entry64() and 127 zero entries
    const uint32_t entriescrc = 0xBFE10344;
    // The LBAs are given as their three low bytes, and the five zero bytes up to a 64-bit field
    // are added below. The backup's entries start at 132386 - 32 = 132354, which is 0x20502.
    const struct {
        uint64_t mylba, entrylba;
        std::vector<uint8_t> headercrc, mylbabytes, alternatebytes, entrylbabytes;
    } copies[] = {
        {1, 2, {0x09, 0x3A, 0xAD, 0x85}, {0x01, 0, 0}, {0x22, 0x05, 0x02}, {0x02, 0, 0}},
        {lastlba, lastlba - 32, {0xEC, 0x53, 0xDA, 0x76}, {0x22, 0x05, 0x02}, {0x01, 0, 0}, {0x02, 0x05, 0x02}},
    };
    for (const auto& copy : copies) {
        std::vector<uint8_t> want = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
        append(want, {0x00, 0x00, 0x01, 0x00});  // Revision 1.0
        append(want, {0x5C, 0x00, 0x00, 0x00});  // HeaderSize 92
        want.insert(want.end(), copy.headercrc.begin(), copy.headercrc.end());
        append(want, {0, 0, 0, 0});  // Reserved
        // The order matters: MyLBA comes before AlternateLBA in the header, and the two swap
        // values between the copies.
        for (const auto* lba : {&copy.mylbabytes, &copy.alternatebytes}) {
            want.insert(want.end(), lba->begin(), lba->end());
            append(want, {0, 0, 0, 0, 0});
        }
        // The primary entries take LBA 2 to 33. The backup's header names the same first usable
        // sector.
        append(want, {0x22, 0, 0, 0, 0, 0, 0, 0});     // FirstUsableLBA 34
        // One sector before the backup entries at 132354. This is also the volume's last sector,
        // so nothing lies between the two.
        append(want, {0x01, 0x05, 0x02, 0, 0, 0, 0, 0}); // LastUsableLBA 132353
        append(want, {0x48, 0x0E, 0x37, 0xB4, 0x01, 0x6A, 0x5C, 0x5B,
                      0xB7, 0xBB, 0x9F, 0x27, 0x87, 0xB2, 0xA6, 0xC3});  // DiskGUID
        want.insert(want.end(), copy.entrylbabytes.begin(), copy.entrylbabytes.end());
        append(want, {0, 0, 0, 0, 0});
        append(want, {0x80, 0, 0, 0, 0x80, 0, 0, 0});  // 128 entries of 128 bytes
        append(want, {0x44, 0x03, 0xE1, 0xBF});        // PartitionEntryArrayCRC32
        // The arguments 32 and 34 are the sectors of the entries and the first usable LBA, for
        // sectors of 512 bytes.
        const GptHeader header = makegptheader(copy.mylba, imagesectors, copy.entrylba, 32, guid(diskguid64), entriescrc, 34);
        EXPECT_EQ(bytesof(&header, sizeof header), want) << copy.mylba;
    }
}

// Gives the tests below, and FurtherPartitions, one way to get a table's bytes: build it, write it
// over old data and read the file.
class TableWrite : public ScratchDir {
protected:
    // The table `settings` ask for, written into an image whose sectors
    // all hold 0xA5 bytes, as an image written over would; on a disk of
    // `longer` sectors more than the image, when given.
    std::vector<uint8_t> write(const BuildSettings& settings, uint64_t longer = 0) {
        // The table comes before the layout, because the layout must leave the sectors the table
        // asks for at the image's end.
        const auto table = makepartitiontable(settings, volumeshape());
        const VolumeLayout layout = makelayout(volumeshape(), 65536, table->trailingsectors());
        // The filler covers the longer disk too, so that both the image's end and the disk's end
        // can be checked for stray writes.
        std::vector<uint8_t> old(layout.imagebytes + longer * 512, 0xA5);
        makefile("image", 0);
        HostFile imagefile = HostFile::openupdate("image");
        EXPECT_TRUE(imagefile.writeat(0, old.data(), old.size()));
        // The layout stays that of the image, and just the disk's length grows. The table has to
        // take its backup's place from this last argument.
        EXPECT_TRUE(table->write(imagefile, layout, layout.imagesectors() + longer));
        // Closed before the file is read again through another handle.
        imagefile.close();
        return readbytes("image");
    }
};

// The volume's record, of the parttype line's type or FAT32 without one, and
// the signature; every other byte as it was.
TEST_F(TableWrite, MbrTableWritesTheEntryAndTheSignatureOnly) {
    // Pairs of the parttype setting and the type byte expected in the record. 0 stands for no
    // setting, and the volume is FAT32, so 0x0B is expected.
    const std::pair<uint8_t, uint8_t> types[] = {{0, 0x0B}, {0x0B, 0x0B}, {0x0C, 0x0C}, {0xEF, 0xEF}};
    for (const auto& [parttype, written] : types) {
        BuildSettings settings;
        settings.parttype = parttype;
        const std::vector<uint8_t> image = write(settings);
        // The image ends with the volume: an MBR has nothing behind it.
        EXPECT_EQ(image.size(), 512 * (128 + 132226));
        // Starting from the old bytes makes this a check of the whole file. Bytes 462 to 509, the
        // other three records, must still hold 0xA5, as there are no partition lines.
        std::vector<uint8_t> want(image.size(), 0xA5);
        const std::vector<uint8_t> entry = {0x80, 0x01, 0x01, 0x00, written, 0xFE, 0xFF, 0xFF,
                                            0x80, 0x00, 0x00, 0x00, 0x82, 0x04, 0x02, 0x00};
        std::copy(entry.begin(), entry.end(), want.begin() + 446);
        want[510] = 0x55;
        want[511] = 0xAA;
        EXPECT_TRUE(image == want) << int(parttype);
    }
}

// With 4 KiB sectors every LBA counts them: the MBR's entry from LBA 16
// (byte 65,536), the GPT header at LBA 1 (byte 4,096), the entries from
// LBA 2 in four sectors, the backup in the last five; FAT12 and FAT16 get
// their own MBR types without a parttype line, and nopartition no table.
class TableShapes : public ScratchDir {};

// Both tables are written with 4,096-byte sectors. The 16,384 bytes of entries then take 4 sectors
// instead of 32, and the LBAs below follow from that.
TEST_F(TableShapes, FourKiBSectorsAndEachTypesTable) {
    for (const bool gpt : {false, true}) {
        BuildSettings settings;
        settings.sectorbytes = 4096;
        settings.fatbits = 12;  // a small image: the table is the same for every type
        settings.gpt = gpt;
        VolumeLayout shape;
        // What volumeshape prints is caught and dropped, as it is not what is tested here.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(volumeshape(settings, shape));
        testing::internal::GetCapturedStdout();
        const auto table = makepartitiontable(settings, shape);
        // Four sectors of backup entries and one for the header.
        EXPECT_EQ(table->trailingsectors(), gpt ? 5u : 0u);
        const VolumeLayout layout = makelayout(shape, 1000, table->trailingsectors());
        makefile("image", 0);
        HostFile imagefile = HostFile::openupdate("image");
        ASSERT_TRUE(table->write(imagefile, layout, layout.imagesectors()));
        imagefile.close();
        const std::vector<uint8_t> image = readbytes("image");
        PartitionEntry entry;
        std::memcpy(&entry, image.data() + 446, sizeof entry);
        // The signature stays at bytes 510 and 511, not at the end of the 4,096-byte sector.
        EXPECT_EQ(image[510], 0x55);
        EXPECT_EQ(image[511], 0xAA);
        // The same 16 bytes hold the volume's own record with an MBR and the protective entry with
        // a GPT, so the two cases expect different values.
        if (!gpt) {
            EXPECT_EQ(entry.StartingLBA, 16u);
            EXPECT_EQ(entry.SizeInLBA, layout.sectors);
            continue;
        }
        EXPECT_EQ(entry.SizeInLBA, layout.imagesectors() - 1);
        GptHeader primary, backup;
        // LBA 1 is byte 4,096 here, and the backup header fills the file's last 4,096 bytes.
        std::memcpy(&primary, image.data() + 4096, sizeof primary);
        std::memcpy(&backup, image.data() + image.size() - 4096, sizeof backup);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(primary.Signature), 8), "EFI PART");
        EXPECT_EQ(primary.MyLBA, 1u);
        EXPECT_EQ(primary.PartitionEntryLBA, 2u);
        // The entries take LBA 2 to 5.
        EXPECT_EQ(primary.FirstUsableLBA, 6u);
        EXPECT_EQ(primary.AlternateLBA, layout.imagesectors() - 1);
        EXPECT_EQ(backup.MyLBA, layout.imagesectors() - 1);
        // The last sector is imagesectors - 1, and the four of the entries start four before it.
        // The last usable sector is then one lower still, imagesectors - 6.
        EXPECT_EQ(backup.PartitionEntryLBA, layout.imagesectors() - 5);
        EXPECT_EQ(primary.LastUsableLBA, layout.imagesectors() - 6);
        GptEntry volume;
        std::memcpy(&volume, image.data() + 2 * 4096, sizeof volume);
        EXPECT_EQ(volume.StartingLBA, 16u);
        EXPECT_EQ(volume.EndingLBA, 16u + layout.sectors - 1);
    }
    // FAT16 appears twice, since its type depends on the volume's size in sectors: 0x04 up to
    // 65,535 and 0x06 above. 65,525 clusters are the fewest a FAT32 volume has.
    const struct {
        uint8_t bits;
        uint32_t dataclus;
        uint8_t type;
    } types[] = {{12, 1000, 0x01}, {16, 5000, 0x04}, {16, 60000, 0x06}, {32, 65525, 0x0B}};
    for (const auto& t : types) {
        BuildSettings settings;
        settings.fatbits = t.bits;
        VolumeLayout shape;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(volumeshape(settings, shape));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(defaultparttype(makelayout(shape, t.dataclus, 0)), t.type) << t.dataclus;
    }
    // Without a table there is nothing behind the volume either.
    BuildSettings settings;
    settings.nopartition = true;
    EXPECT_EQ(makepartitiontable(settings, volumeshape())->trailingsectors(), 0u);
}

// Goes through the file from sector 0 to the last, so that together the checks cover both copies,
// the protective MBR and what lies between them.
TEST_F(TableWrite, GptWritesBothCopiesAndTheProtectiveMbr) {
    BuildSettings settings;
    settings.gpt = true;
    const std::vector<uint8_t> image = write(settings);
    ASSERT_EQ(image.size(), imagesectors * 512);
    // Copies n bytes of the image from byte `pos`; the caller keeps the range inside the file.
    auto at = [&](uint64_t pos, size_t n) { return std::vector<uint8_t>(image.begin() + pos, image.begin() + pos + n); };

    // sector 0: the old bytes to 445, one protective entry, three zero ones, 55 AA
    EXPECT_EQ(at(0, 446), std::vector<uint8_t>(446, 0xA5));
    const PartitionEntry protective = makeprotectiveentry(imagesectors);
    EXPECT_EQ(at(446, 16), bytesof(&protective, 16));
    // The other three records, bytes 462 to 509, must be zero, unlike those of an MBR table
    // without partition lines.
    EXPECT_EQ(at(462, 48), std::vector<uint8_t>(48));
    EXPECT_EQ(at(510, 2), (std::vector<uint8_t>{0x55, 0xAA}));

    std::vector<uint8_t> entries = entry64();
    // The volume's entry and 127 zero ones, the 16,384 bytes that the CRC 0xBFE10344 covers.
    entries.resize(128 * 128);
    const GptHeader primary = makegptheader(1, imagesectors, 2, 32, guid(diskguid64), 0xBFE10344, 34);
    const GptHeader backup = makegptheader(lastlba, imagesectors, lastlba - 32, 32, guid(diskguid64), 0xBFE10344, 34);
    // One zeroed sector serves for both headers: the second copy overwrites the same 92 bytes, and
    // the rest stays zero.
    std::vector<uint8_t> sector(512);
    std::memcpy(sector.data(), &primary, sizeof primary);
    EXPECT_EQ(at(512, 512), sector);
    EXPECT_EQ(at(2 * 512, entries.size()), entries);
    std::memcpy(sector.data(), &backup, sizeof backup);
    EXPECT_EQ(at(lastlba * 512, 512), sector);
    EXPECT_EQ(at((lastlba - 32) * 512, entries.size()), entries);
    // the volume's sectors are the volume's: nothing of the table there
    EXPECT_EQ(at(34 * 512, (lastlba - 32 - 34) * 512), std::vector<uint8_t>((lastlba - 32 - 34) * 512, 0xA5));
}

// The table must find its backup from the disk's length. The last LBA is 133387 - 1 = 133386, and
// the backup entries start 32 sectors before it, at 133354.
TEST_F(TableWrite, OnALongerDiskTheTableSpansTheDisk) {
    BuildSettings settings;
    settings.gpt = true;
    const uint64_t disksectors = imagesectors + 1000;  // 133,387
    const std::vector<uint8_t> image = write(settings, 1000);
    ASSERT_EQ(image.size(), disksectors * 512);
    auto at = [&](uint64_t pos, size_t n) { return std::vector<uint8_t>(image.begin() + pos, image.begin() + pos + n); };
    // the protective entry over the disk: 133,386 sectors from LBA 1
    EXPECT_EQ(at(446, 16), (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00,
                                                 0x00, 0x0A, 0x09, 0x02, 0x00}));
    GptHeader primary, backup;
    // The primary header is at byte 512 as before; the backup's is in the last sector of the
    // longer disk.
    std::memcpy(&primary, &image[512], sizeof primary);
    std::memcpy(&backup, &image[(disksectors - 1) * 512], sizeof backup);
    const struct {
        const GptHeader& header;
        uint64_t my, alternate, entries;
    } copies[] = {{primary, 1, 133386, 2}, {backup, 133386, 1, 133354}};
    for (const auto& c : copies) {
        EXPECT_EQ(static_cast<uint64_t>(c.header.MyLBA), c.my);
        EXPECT_EQ(static_cast<uint64_t>(c.header.AlternateLBA), c.alternate);
        EXPECT_EQ(static_cast<uint64_t>(c.header.FirstUsableLBA), 34u);
        EXPECT_EQ(static_cast<uint64_t>(c.header.LastUsableLBA), 133353u);  // before the backup entries
        EXPECT_EQ(static_cast<uint64_t>(c.header.PartitionEntryLBA), c.entries);
        // The same CRC as on the shorter disk: the entries hold the volume's place and GUIDs, and
        // none of these depends on the disk's length.
        EXPECT_EQ(static_cast<uint32_t>(c.header.PartitionEntryArrayCRC32), 0xBFE10344u);
    }
    std::vector<uint8_t> entries = entry64();  // the volume keeps its size
    entries.resize(128 * 128);
    EXPECT_EQ(at(133354 * 512, entries.size()), entries);
    // nothing at the image's own end: the volume, and the disk past it
    EXPECT_EQ(at(34 * 512, (133354 - 34) * 512), std::vector<uint8_t>((133354 - 34) * 512, 0xA5));
}

// The partition type decides the type GUID and the name, and a disk GUID from the settings
// replaces the derived one.
TEST_F(TableWrite, PartitionTypesAndTheDiskGuid) {
    const struct {
        uint8_t parttype;
        const char* type;
        const char* name;
    } cases[] = {
        {0, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
        {0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
        {0x0B, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
        {0x0C, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
        // a FAT16 type names the basic data partition as FAT32's do (the
        // table is the same whatever the volume's type)
        {0x0E, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
        {0x01, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.gpt = true;
        settings.parttype = c.parttype;
        // The flag has to be set along with the value, since the table looks at the flag to choose
        // between this GUID and a derived one.
        settings.hasdiskguid = true;
        settings.diskguid = guid("01234567-89AB-CDEF-0123-456789ABCDEF");
        const std::vector<uint8_t> image = write(settings);
        GptHeader header;
        GptEntry entry;
        std::memcpy(&header, &image[512], sizeof header);
        std::memcpy(&entry, &image[2 * 512], sizeof entry);
        EXPECT_EQ(formatguid(header.DiskGUID), "01234567-89AB-CDEF-0123-456789ABCDEF");
        // The partition GUID is derived from the disk GUID that was set, so it changes with it.
        EXPECT_EQ(formatguid(entry.UniquePartitionGUID), formatguid(makepartitionguid(settings.diskguid)));
        EXPECT_EQ(formatguid(entry.PartitionTypeGUID), c.type) << int(c.parttype);
        std::string name;
        // Reads the UTF-16 name back up to its first zero or the end of the field; the expected
        // names are ASCII, so one byte holds each unit.
        for (size_t i = 0; i < 36 && entry.PartitionName[i] != 0; ++i)
            name.push_back(static_cast<char>(static_cast<uint16_t>(entry.PartitionName[i])));
        EXPECT_EQ(name, c.name);
        // both CRCs hold
        EXPECT_EQ(static_cast<uint32_t>(header.PartitionEntryArrayCRC32), crc32(&image[2 * 512], 128 * 128));
        // The stored CRC was taken while its own field was zero. It is saved and the field cleared
        // before the header is summed again.
        const uint32_t headercrc = header.HeaderCRC32;
        header.HeaderCRC32 = 0;
        EXPECT_EQ(headercrc, crc32(&header, sizeof header));
    }
}

// One cylinder is 255 * 63 = 16,065 sectors, which gives the LBAs in the table below.
TEST(Mbr, FurtherEntriesTakeTheirChsFromTheirLbas) {
    const struct {
        uint64_t first, sectors;
        std::vector<uint8_t> chs;  // start, then end: head, sector and cylinder bits 8-9, cylinder bits 0-7
    } cases[] = {
        // 2048 = head 32, sector 33 of cylinder 0; 4095 = head 65, sector 1
        {2048, 2048, {32, 33, 0, 65, 1, 0}},
        // 16450560 is cylinder 1024: past the CHS fields, the largest
        {1024 * 255 * 63 - 1, 2, {254, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}},
        // cylinder 1023's last sector: its bits 8-9 in the sector byte
        {1023 * 255 * 63, 255 * 63, {0, 0xC1, 0xFF, 254, 0xFF, 0xFF}},
    };
    // The three start bytes and the three end bytes are joined to compare with one list. In the
    // second row the partition starts in the last sector of cylinder 1023 and ends in cylinder
    // 1024, yet both ends read FE FF FF: one as its true address, the other as the largest.
    for (const auto& c : cases) {
        const PartitionEntry entry = makefurtherentry(c.first, c.sectors, 0x83);
        EXPECT_EQ(entry.BootIndicator, 0x00);
        EXPECT_EQ(entry.OSType, 0x83);
        std::vector<uint8_t> chs(entry.StartingCHS, entry.StartingCHS + 3);
        chs.insert(chs.end(), entry.EndingCHS, entry.EndingCHS + 3);
        EXPECT_EQ(chs, c.chs) << c.first;
        EXPECT_EQ(static_cast<uint32_t>(entry.StartingLBA), c.first);
        EXPECT_EQ(static_cast<uint32_t>(entry.SizeInLBA), c.sectors);
    }
}

// The definition's further partitions, and the layout that places them.
class FurtherPartitions : public TableWrite {
protected:
    static PartitionLine line(const char* type, std::u16string name = u"") {
        PartitionLine partition;
        // Fills in the MBR code and the GPT type together. A type may lack one of them, which is
        // what the tables' checks refuse.
        EXPECT_TRUE(parsepartitiontype(type, partition.mbrtype, partition.hasgpttype, partition.gpttype));
        partition.typetext = type;
        partition.name = std::move(name);
        partition.lineno = 7;
        return partition;
    }

    // `settings`' table over a size 64 volume at sector 2048 with further
    // partitions of 1 MiB and 3 sectors, written over 0xA5 bytes.
    std::vector<uint8_t> writeparts(const BuildSettings& settings, VolumeLayout& layout,
                                    const std::vector<uint64_t>& bytes = {1u << 20, 1500}) {
        VolumeLayout shape = volumeshape();
        EXPECT_TRUE(shapedisk(settings, bytes, 0, shape));
        const auto table = makepartitiontable(settings, shape);
        layout = makelayout(shape, 65536, table->trailingsectors());
        EXPECT_TRUE(placepartitions(settings, *table, layout));
        std::vector<uint8_t> old(layout.imagebytes, 0xA5);
        makefile("image", 0);
        HostFile imagefile = HostFile::openupdate("image");
        EXPECT_TRUE(imagefile.writeat(0, old.data(), old.size()));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(table->check(layout));
        EXPECT_TRUE(table->write(imagefile, layout, layout.imagesectors()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        imagefile.close();
        return readbytes("image");
    }
};

// With partition lines the MBR's four records are the definition's: the
// volume's, the further partitions' and zeros.
TEST_F(FurtherPartitions, MbrRecordsAfterTheVolumes) {
    BuildSettings settings;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.partitions = {line("0x83"), line("swap")};
    VolumeLayout layout;
    const std::vector<uint8_t> image = writeparts(settings, layout);
    ASSERT_EQ(layout.partitions.size(), 2u);
    EXPECT_EQ(layout.partitions[0].firstsector, 135168u);
    EXPECT_EQ(layout.partitions[1].firstsector, 137216u);
    std::vector<uint8_t> want(image.size(), 0xA5);
    std::vector<uint8_t> records;
    // The second line's type is given as a name, "swap", and must reach the record as 0x82.
    const PartitionEntry entries[] = {makepartitionentry(layout, parttypefat32),
                                      makefurtherentry(135168, 2048, 0x83), makefurtherentry(137216, 3, 0x82)};
    for (const PartitionEntry& entry : entries) {
        const std::vector<uint8_t> bytes = bytesof(&entry, sizeof entry);
        records.insert(records.end(), bytes.begin(), bytes.end());
    }
    // Three records make 48 bytes; the fourth must be zero and not the old 0xA5.
    records.resize(64);
    std::copy(records.begin(), records.end(), want.begin() + 446);
    want[510] = 0x55;
    want[511] = 0xAA;
    EXPECT_TRUE(image == want);
    // The image ends with the last partition's third sector.
    EXPECT_EQ(image.size(), 512u * (137216 + 3));
}

// Five partitions: the fourth record is the extended partition (0x0F) from
// the first EBR to the end of the last logical partition; each EBR, in the
// first sector of the boundary's gap before its partition, holds the
// partition counted from the EBR and the link to the next EBR (0x05)
// counted from the extended partition, then zeros and the signature.
TEST_F(FurtherPartitions, LogicalPartitionsBehindAChainOfEbrs) {
    BuildSettings settings;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.partitions = {line("linux"), line("swap"), line("0x0c"), line("linux")};
    VolumeLayout layout;
    const std::vector<uint8_t> image = writeparts(settings, layout, {1u << 20, 1u << 20, 1u << 20, 1500});
    auto at = [&](uint64_t pos, size_t n) {
        return std::vector<uint8_t>(image.begin() + pos, image.begin() + pos + n);
    };
    // the fourth record: 0x0F from sector 139264 (0x22000) over 6147 (0x1803)
    const PartitionEntry extended = makefurtherentry(139264, 6147, 0x0F);
    EXPECT_EQ(at(446 + 48, 16), bytesof(&extended, sizeof extended));
    EXPECT_EQ(at(446 + 48 + 8, 8), (std::vector<uint8_t>{0x00, 0x20, 0x02, 0x00, 0x03, 0x18, 0x00, 0x00}));
    const PartitionEntry third = makefurtherentry(137216, 2048, 0x82);
    EXPECT_EQ(at(446 + 32, 16), bytesof(&third, sizeof third));
    const struct {
        uint64_t ebr;
        std::vector<uint8_t> first;  // the first record's type and LBAs
        std::vector<uint8_t> link;   // the second's, zero in the last EBR
    } ebrs[] = {
        // partition 5: 2048 sectors a boundary on; the next EBR 4096 into
        // the extended partition, over 2051 sectors to partition 6's end
        {139264, {0x0C, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00},
         {0x05, 0x00, 0x10, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00}},
        // partition 6: 3 sectors
        {143360, {0x83, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, std::vector<uint8_t>(9, 0)},
    };
    for (const auto& e : ebrs) {
        const uint64_t pos = e.ebr * 512;
        EXPECT_EQ(at(pos, 446), std::vector<uint8_t>(446, 0)) << e.ebr;
        std::vector<uint8_t> first = at(pos + 446 + 4, 1), link = at(pos + 462 + 4, 1);
        const std::vector<uint8_t> firstlbas = at(pos + 446 + 8, 8), linklbas = at(pos + 462 + 8, 8);
        first.insert(first.end(), firstlbas.begin(), firstlbas.end());
        link.insert(link.end(), linklbas.begin(), linklbas.end());
        EXPECT_EQ(first, e.first) << e.ebr;
        EXPECT_EQ(link, e.link) << e.ebr;
        EXPECT_EQ(at(pos + 478, 32), std::vector<uint8_t>(32, 0)) << e.ebr;
        EXPECT_EQ(at(pos + 510, 2), (std::vector<uint8_t>{0x55, 0xAA})) << e.ebr;
    }
    // the CHS fields count from the disk's start: those of the partition and of the next EBR
    PartitionEntry record;
    std::memcpy(&record, &image[139264 * 512 + 446], sizeof record);
    const PartitionEntry five = makefurtherentry(141312, 2048, 0x0C);
    EXPECT_EQ(bytesof(record.StartingCHS, 3), bytesof(five.StartingCHS, 3));
    EXPECT_EQ(bytesof(record.EndingCHS, 3), bytesof(five.EndingCHS, 3));
    std::memcpy(&record, &image[139264 * 512 + 462], sizeof record);
    const PartitionEntry link = makefurtherentry(143360, 2051, 0x05);
    EXPECT_EQ(bytesof(record.StartingCHS, 3), bytesof(link.StartingCHS, 3));
    // the gaps around the EBRs keep their bytes
    EXPECT_EQ(at(139264 * 512 + 512, 512), std::vector<uint8_t>(512, 0xA5));
    EXPECT_EQ(at(143360 * 512 - 512, 512), std::vector<uint8_t>(512, 0xA5));
    EXPECT_EQ(image.size(), 512u * (145408 + 3));
}

// Partition N's GUID is the name N's in the disk GUID; the entries go where
// gptentries puts them, the first usable sector after them, and the
// sectors they used to take keep their bytes.
TEST_F(FurtherPartitions, GptEntriesOfEachPartitionWhereGptentriesPutsThem) {
    BuildSettings settings;
    settings.gpt = true;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.hasgptentries = true;
    settings.gptentrylba = 64;
    // The second name is three UTF-16 units: one character of a single unit and one that takes a
    // surrogate pair.
    settings.partitions = {line("root-arm64", u"rootfs"), line("E6D6D379-F507-44C2-A23C-238F2A3DF928", u"\u00DF\xD83D\xDE42")};
    VolumeLayout layout;
    const std::vector<uint8_t> image = writeparts(settings, layout);
    const uint64_t last = layout.imagesectors() - 1;
    // The last partition ends before sector 137219. The 32 sectors of backup entries follow, and
    // the header is in the sector after them.
    EXPECT_EQ(last, 137216u + 3 + 32);
    // The volume starts at sector 2048 here, so its disk GUID is not diskguid64.
    const Guid disk = makediskguid(defaultvolumeid, "NO NAME    ", 2048, 132226);
    std::vector<GptEntry> entries(128);
    entries[0] = makegptentry(efisystempartition, makepartitionguid(disk, 1), 2048, 132226, "EFI system partition");
    // Number 2 goes with entry 1, and the attributes are 0, as the legacy BIOS bit belongs to the
    // volume's entry alone.
    entries[1] = makegptentry(guid("B921B045-1DF0-41C3-AF44-4C6F280D3FAE"), makepartitionguid(disk, 2), 135168, 2048,
                              u"rootfs", 0);
    entries[2] = makegptentry(guid("E6D6D379-F507-44C2-A23C-238F2A3DF928"), makepartitionguid(disk, 3), 137216, 3,
                              u"\u00DF\xD83D\xDE42", 0);
    EXPECT_NE(formatguid(makepartitionguid(disk, 2)), formatguid(makepartitionguid(disk, 3)));
    // The default argument is the volume's number.
    EXPECT_EQ(formatguid(makepartitionguid(disk, 1)), formatguid(makepartitionguid(disk)));
    const std::vector<uint8_t> want = bytesof(entries.data(), 128 * 128);
    auto at = [&](uint64_t pos, size_t n) { return std::vector<uint8_t>(image.begin() + pos, image.begin() + pos + n); };
    EXPECT_EQ(at(64 * 512, want.size()), want);
    EXPECT_EQ(at((last - 32) * 512, want.size()), want);
    const uint32_t crc = crc32(want.data(), want.size());
    // gptentries moves the primary entries and nothing else: the backup's still lie in the 32
    // sectors before its header.
    for (const auto& [mylba, entrylba] : {std::pair<uint64_t, uint64_t>{1, 64}, {last, last - 32}}) {
        GptHeader header;
        std::memcpy(&header, &image[mylba * 512], sizeof header);
        const GptHeader expected = makegptheader(mylba, last + 1, entrylba, 32, disk, crc, 96);
        EXPECT_EQ(bytesof(&header, sizeof header), bytesof(&expected, sizeof expected)) << mylba;
        EXPECT_EQ(static_cast<uint64_t>(header.FirstUsableLBA), 96u);
        EXPECT_EQ(static_cast<uint64_t>(header.PartitionEntryLBA), entrylba);
    }
    // LBA 2 to 63, where a loader may lie, are left alone
    EXPECT_EQ(at(2 * 512, 62 * 512), std::vector<uint8_t>(62 * 512, 0xA5));
}

// The MBR's 64 bytes of records in `image`.
std::vector<uint8_t> recordsof(const std::vector<uint8_t>& image) {
    return std::vector<uint8_t>(image.begin() + 446, image.begin() + 510);
}

// A hybrid MBR, as sgdisk --hybrid writes it for the same disk: the 0xEE
// entry first, over sectors 1 to 2047, then the hybrid line's partitions
// in its order with CHS fields from their LBAs, the active flag on the
// volume's or an active word's; the disk signature at byte 440.
TEST_F(FurtherPartitions, AHybridMbrBesideTheGpt) {
    const std::vector<uint8_t> protective = {0x00, 0x00, 0x02, 0x00, 0xEE, 0x20, 0x20, 0x00,   // 0/0/2 to 0/32/32
                                             0x01, 0x00, 0x00, 0x00, 0xFF, 0x07, 0x00, 0x00};  // LBA 1, 2047
    const std::vector<uint8_t> volume = {0x80, 0x20, 0x21, 0x00, 0x0B, 0x5B, 0x15, 0x08,   // 0/32/33 to 8/91/21
                                         0x00, 0x08, 0x00, 0x00, 0x82, 0x04, 0x02, 0x00};  // LBA 2048, 132226
    const std::vector<uint8_t> swap = {0x00, 0x8A, 0x03, 0x08, 0x82, 0x8A, 0x05, 0x08,   // 8/138/3 to 8/138/5
                                       0x00, 0x18, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00};  // LBA 137216, 3
    const std::vector<uint8_t> toswap = {0x00, 0x00, 0x02, 0x00, 0xEE, 0x8A, 0x02, 0x08,   // 0/0/2 to 8/138/2
                                         0x01, 0x00, 0x00, 0x00, 0xFF, 0x17, 0x02, 0x00};  // LBA 1, 137215
    auto inactive = [](std::vector<uint8_t> entry) { entry[0] = 0x00; return entry; };
    auto active = [](std::vector<uint8_t> entry) { entry[0] = 0x80; return entry; };
    auto typed = [](std::vector<uint8_t> entry, uint8_t type) { entry[4] = type; return entry; };
    const struct {
        std::vector<uint32_t> hybrid;
        bool swapactive;
        uint8_t parttype;
        std::vector<std::vector<uint8_t>> records;
    } cases[] = {
        {{1}, false, 0, {protective, volume}},
        {{1, 3}, false, 0, {protective, volume, swap}},
        {{3, 1}, true, 0, {protective, active(swap), inactive(volume)}},
        {{1}, false, 0xEF, {protective, typed(volume, 0xEF)}},
        // a hybrid MBR without the volume: nothing active; the 0xEE entry
        // reaches the first partition it names
        {{3}, false, 0, {toswap, swap}},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.gpt = true;
        settings.haspartstart = true;
        settings.partstart = 2048;
        settings.parttype = c.parttype;
        settings.partitions = {line("0x83"), line("swap")};
        settings.partitions[1].active = c.swapactive;
        settings.hybrid = c.hybrid;
        settings.hasdisksig = true;
        settings.disksig = 0x4D4B4641;
        VolumeLayout layout;
        const std::vector<uint8_t> image = writeparts(settings, layout);
        std::vector<uint8_t> want;
        for (const auto& record : c.records)
            want.insert(want.end(), record.begin(), record.end());
        want.resize(64);
        EXPECT_EQ(recordsof(image), want) << c.hybrid.size();
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + 440, image.begin() + 446),
                  (std::vector<uint8_t>{0x41, 0x46, 0x4B, 0x4D, 0xA5, 0xA5}));
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + 510, image.begin() + 512), (std::vector<uint8_t>{0x55, 0xAA}));
    }
}

// The attribute bits and GUIDs the lines give go into the GPT entries,
// in place of the ones the tool makes; the rest stays as it was.
TEST_F(FurtherPartitions, GptAttributesAndGuidsFromTheLines) {
    BuildSettings settings;
    settings.gpt = true;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.partitions = {line("linux", u"root"), line("swap")};
    settings.partitions[0].hasattributes = true;
    settings.partitions[0].attributes = (UINT64_C(1) << 59) | (UINT64_C(1) << 60) | 1;
    settings.partitions[1].hasguid = true;
    settings.partitions[1].guid = guid("6D6B6661-7469-6D67-2073-776170212121");
    settings.hasvolumeattrs = true;
    settings.volumeattrs = UINT64_C(1) << 63;
    settings.hasvolumeguid = true;
    settings.volumeguid = guid("6D6B6661-7469-6D67-2076-6F6C756D6521");
    VolumeLayout layout;
    const std::vector<uint8_t> image = writeparts(settings, layout);
    const Guid disk = makediskguid(defaultvolumeid, "NO NAME    ", 2048, 132226);
    std::vector<GptEntry> entries(128);
    entries[0] = makegptentry(efisystempartition, settings.volumeguid, 2048, 132226, u"EFI system partition",
                              UINT64_C(1) << 63);
    entries[1] = makegptentry(guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), makepartitionguid(disk, 2), 135168, 2048,
                              u"root", settings.partitions[0].attributes);
    entries[2] = makegptentry(guid("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), settings.partitions[1].guid, 137216, 3,
                              u"", 0);
    const std::vector<uint8_t> want = bytesof(entries.data(), 128 * 128);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + 2 * 512));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), image.end() - 33 * 512));
    // the protective MBR as without the lines; bytes 440 to 445 kept
    std::vector<uint8_t> records(64);
    const PartitionEntry pmbr = makeprotectiveentry(layout.imagesectors());
    std::memcpy(records.data(), &pmbr, sizeof pmbr);
    EXPECT_EQ(recordsof(image), records);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 440, image.begin() + 446), std::vector<uint8_t>(6, 0xA5));
}

// On an MBR disk an active word moves the flag from the volume's record
// to the partition's; a disksig line sets bytes 440 to 443.
TEST_F(FurtherPartitions, MbrActiveFlagAndDiskSignature) {
    BuildSettings settings;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.partitions = {line("0x83"), line("swap")};
    settings.partitions[0].active = true;
    settings.hasdisksig = true;
    settings.disksig = 0xDEADBEEF;
    VolumeLayout layout;
    const std::vector<uint8_t> image = writeparts(settings, layout);
    PartitionEntry entries[4] = {makepartitionentry(layout, parttypefat32), makefurtherentry(135168, 2048, 0x83),
                                 makefurtherentry(137216, 3, 0x82)};
    entries[0].BootIndicator = 0x00;
    entries[1].BootIndicator = 0x80;
    EXPECT_EQ(recordsof(image), bytesof(entries, sizeof entries));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 440, image.begin() + 446),
              (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 0xA5, 0xA5}));
}

// The lines a table cannot carry out are refused, each with its line.
TEST_F(FurtherPartitions, TablesRefuseLinesTheyCannotCarryOut) {
    const struct {
        bool gpt, nopartition;
        void (*set)(BuildSettings&);
        const char* printed;
    } cases[] = {
        {false, false, [](BuildSettings& s) { s.hybrid = {1}, s.hybridline = 9; }, "error hybrid without gpt line 9\n"},
        {false, false, [](BuildSettings& s) { s.hasvolumeattrs = true; }, "error volumeattrs without gpt\n"},
        {false, false, [](BuildSettings& s) { s.hasvolumeguid = true; }, "error volumeguid without gpt\n"},
        {false, false, [](BuildSettings& s) { s.partitions[1].hasattributes = true; }, "error attrs without gpt line 7\n"},
        {false, false, [](BuildSettings& s) { s.partitions[0].hasguid = true; }, "error guid without gpt line 7\n"},
        {false, false, [](BuildSettings& s) { s.partitions[0].active = true, s.hasdisksig = true; }, ""},
        {false, true, [](BuildSettings& s) { s.hasdisksig = true; }, "error nopartition beside disksig\n"},
        {false, true, [](BuildSettings& s) { s.hasvolumeguid = true; }, "error volumeguid without gpt\n"},
        {true, false, [](BuildSettings& s) { s.hybrid = {1, 2, 3}; }, ""},
        {true, false, [](BuildSettings& s) { s.hybrid = {1, 4}, s.hybridline = 9; }, "error no partition 4 for hybrid line 9\n"},
        {true, false, [](BuildSettings& s) { s.hybrid = {2}, s.partitions[0] = line("E6D6D379-F507-44C2-A23C-238F2A3DF928"); },
         "error partition type E6D6D379-F507-44C2-A23C-238F2A3DF928 is no mbr type line 7\n"},
        {true, false, [](BuildSettings& s) { s.partitions[0].active = true; }, "error active without an mbr entry line 7\n"},
        {true, false, [](BuildSettings& s) { s.hybrid = {1, 3}, s.partitions[0].active = true; },
         "error active without an mbr entry line 7\n"},
        {true, false, [](BuildSettings& s) { s.hybrid = {1, 2}, s.partitions[0].active = true; }, ""},
        {true, false,
         [](BuildSettings& s) {
             s.hasvolumeguid = s.partitions[1].hasguid = true;
             s.volumeguid = s.partitions[1].guid = guid("6D6B6661-7469-6D67-2076-6F6C756D6521");
         },
         "error guid 6D6B6661-7469-6D67-2076-6F6C756D6521 used twice\n"},
        {true, false,
         [](BuildSettings& s) {
             s.hasdiskguid = s.partitions[0].hasguid = true;
             s.diskguid = s.partitions[0].guid = guid("6D6B6661-7469-6D67-2064-69736B212121");
         },
         "error guid 6D6B6661-7469-6D67-2064-69736B212121 used twice\n"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.gpt = c.gpt;
        settings.nopartition = c.nopartition;
        if (!c.nopartition)
            settings.partitions = {line("0x83"), line("swap")};
        c.set(settings);
        VolumeLayout shape = volumeshape();
        ASSERT_TRUE(shapedisk(settings, std::vector<uint64_t>(settings.partitions.size(), 512), 0, shape));
        const auto table = makepartitiontable(settings, shape);
        const VolumeLayout layout = makelayout(shape, 65536, table->trailingsectors());
        testing::internal::CaptureStdout();
        EXPECT_EQ(table->check(layout), *c.printed == '\0') << c.printed;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// What a table cannot describe is refused with the line that asks for it.
TEST_F(FurtherPartitions, TablesRefuseWhatTheyCannotHold) {
    const struct {
        bool gpt;
        std::vector<const char*> types;
        uint64_t gptentries;  // 0: none
        const char* printed;
    } cases[] = {
        {false, {"linux", "linux", "linux"}, 0, ""},
        // the fourth and later in the extended partition, 56 of them at most
        {false, {"linux", "linux", "linux", "linux"}, 0, ""},
        {false, std::vector<const char*>(58, "linux"), 0, ""},
        {false, std::vector<const char*>(59, "linux"), 0, "error more than 56 logical partitions for an mbr line 7\n"},
        {false, {"linux", "linux", "linux", "E6D6D379-F507-44C2-A23C-238F2A3DF928"}, 0,
         "error partition type E6D6D379-F507-44C2-A23C-238F2A3DF928 is no mbr type line 7\n"},
        {false, {"E6D6D379-F507-44C2-A23C-238F2A3DF928"}, 0,
         "error partition type E6D6D379-F507-44C2-A23C-238F2A3DF928 is no mbr type line 7\n"},
        {true, {"0x8e"}, 0, "error partition type 0x8e is no gpt type line 7\n"},
        {true, std::vector<const char*>(127, "linux"), 0, ""},
        {true, std::vector<const char*>(128, "linux"), 0, "error more than 128 partitions for a gpt line 7\n"},
        {true, {"linux"}, 2016, ""},  // its 32 sectors end where the volume starts
        {true, {"linux"}, 2017, "error gptentries 2017 lies past partstart 2048\n"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.gpt = c.gpt;
        settings.haspartstart = true;
        settings.partstart = 2048;
        settings.hasgptentries = c.gptentries != 0;
        settings.gptentrylba = c.gptentries;
        for (const char* type : c.types)
            settings.partitions.push_back(line(type));
        VolumeLayout shape = volumeshape();
        ASSERT_TRUE(shapedisk(settings, std::vector<uint64_t>(c.types.size(), 512), 0, shape));
        const auto table = makepartitiontable(settings, shape);
        VolumeLayout layout = makelayout(shape, 65536, table->trailingsectors());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(placepartitions(settings, *table, layout));
        EXPECT_EQ(table->check(layout), *c.printed == '\0') << c.printed;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

}  // namespace
