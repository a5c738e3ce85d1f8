#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "tree/tree.h"
#include "writer/disklayout.h"
#include "testutil.h"

namespace {

TEST(Geometry, WorkedValues) {
    const struct {
        uint32_t dataclus, fatsz;
        uint64_t totsec;
        uint32_t firstdata;
        uint64_t imagebytes;
    } cases[] = {
        {0, 1, 130, 258, 132096},
        {1024, 9, 2194, 274, 2322 * 512},
        {65536, 513, 132226, 1282, 67765248},
    };
    for (const auto& c : cases) {
        const VolumeLayout layout = makelayout(volumeshape(), c.dataclus, 0);
        EXPECT_EQ(layout.fatsz, c.fatsz) << c.dataclus;
        EXPECT_EQ(layout.sectors, c.totsec) << c.dataclus;
        EXPECT_EQ(layout.firstdatasector, c.firstdata) << c.dataclus;
        EXPECT_EQ(layout.imagebytes, c.imagebytes) << c.dataclus;
        // cluster 2 opens the data area, the first FAT follows the reserved
        // sectors and the second the first
        EXPECT_EQ(layout.clusterpos(2), 512 * uint64_t{c.firstdata}) << c.dataclus;
        EXPECT_EQ(layout.clusterpos(3), 512 * uint64_t{c.firstdata} + 1024) << c.dataclus;
        EXPECT_EQ(layout.fatpos(0), 512 * uint64_t{128 + 128}) << c.dataclus;
        EXPECT_EQ(layout.fatpos(1), 512 * uint64_t{128 + 128 + c.fatsz}) << c.dataclus;
        EXPECT_EQ(layout.partitionpos(), 65536u);
    }
    const std::pair<uint32_t, uint32_t> fatsizes[] = {{126, 1}, {127, 2}, {128, 2}, {129, 2},
                                                      {254, 2}, {255, 3}, {256, 3}};
    for (auto [dataclus, fatsz] : fatsizes)
        EXPECT_EQ(makelayout(volumeshape(), dataclus, 0).fatsz, fatsz) << dataclus;
}

TEST(Geometry, ClusterCounts) {
    const VolumeLayout shape = volumeshape();
    EXPECT_EQ(shape.clustersfor(0), 0u);
    EXPECT_EQ(shape.clustersfor(1), 1u);
    EXPECT_EQ(shape.clustersfor(1024), 1u);
    EXPECT_EQ(shape.clustersfor(1025), 2u);
    EXPECT_EQ(shape.clustersfor(0xFFFFFFFF), 4194304u);  // no wrap near 4 GiB
    // the root takes at least one cluster; a subdirectory holds "." and ".." too
    EXPECT_EQ(shape.dirclusters(0, true), 1u);
    EXPECT_EQ(shape.dirclusters(32, true), 1u);
    EXPECT_EQ(shape.dirclusters(33, true), 2u);
    EXPECT_EQ(shape.dirclusters(1, false), 1u);
    EXPECT_EQ(shape.dirclusters(30, false), 1u);
    EXPECT_EQ(shape.dirclusters(31, false), 2u);
    uint32_t total = UINT32_MAX - 1;
    addclusters(total, 5);
    EXPECT_EQ(total, UINT32_MAX);
}

struct Sized {
    bool ok;
    std::string printed;
    uint32_t fatsz;
};

Sized size(const BuildSettings& settings, const std::vector<DirList*>& dirs) {
    Sized s{};
    testing::internal::CaptureStdout();
    VolumeLayout layout = volumeshape();
    s.ok = sizevolume(settings, dirs, 0, layout);
    s.fatsz = layout.fatsz;
    s.printed = testing::internal::GetCapturedStdout();
    return s;
}

// A directory list of files of these sizes.
DirList files(std::initializer_list<uint32_t> sizes) {
    DirList list;
    for (const uint32_t size : sizes) {
        list.emplace_back();
        list.back().entry.DIR_FileSize = size;
    }
    return list;
}

TEST(SizeVolume, CountsDirectoriesFilesAndBootManagersAndTakesTheLargerCount) {
    // three files of one, one and no cluster, a directory of 33 entries,
    // and the label's record, which holds no data
    DirList root = files({1, 1024, 0});
    root.emplace_back();
    root.back().entry.DIR_Attr = ATTR_VOLUME_ID;
    root.back().entry.DIR_FileSize = 5000;
    DirList sub(33);
    BuildSettings settings;
    settings.sizemb = 64;
    auto s = size(settings, {&root, &sub});
    ASSERT_TRUE(s.ok);
    // one cluster for the root, two for 33 entries and the dot entries
    EXPECT_EQ(s.printed, "mintotalclus = 0x5\ndataclus = 0x10000\n");
    EXPECT_EQ(s.fatsz, 513u);

    // each boot manager line's file counts once more, in clusters of its own
    settings.bootmgrsizes = {100, 2000};
    EXPECT_EQ(size(settings, {&root, &sub}).printed, "mintotalclus = 0x8\ndataclus = 0x10000\n");

    // contents beyond the request and beyond the FAT32 minimum
    DirList large = files({70000u * 1024 - 1});
    s = size(settings, {&large});
    EXPECT_EQ(s.printed, "mintotalclus = 0x11174\ndataclus = 0x11174\n");
}

TEST(SizeVolume, NeverBelowTheFat32Minimum) {
    // the megabytes asked for, the bytes of the contents, and the result
    const struct {
        uint32_t mb, contents;
        const char* printed;
        uint32_t fatsz;
    } cases[] = {
        {0, 0, "mintotalclus = 0x1\ndataclus = 0xFFF5\n", 512},  // an empty root still takes its cluster
        {10, 20 * 1024, "mintotalclus = 0x15\ndataclus = 0xFFF5\n", 512},
        {63, 0, "mintotalclus = 0x1\ndataclus = 0xFFF5\n", 512},
        {0, 65523 * 1024 + 1, "mintotalclus = 0xFFF5\ndataclus = 0xFFF5\n", 512},
        {0, 65525 * 1024, "mintotalclus = 0xFFF6\ndataclus = 0xFFF6\n", 512},
        {64, 0, "mintotalclus = 0x1\ndataclus = 0x10000\n", 513},
    };
    for (const auto& c : cases) {
        DirList root = c.contents > 0 ? files({c.contents}) : DirList();
        BuildSettings settings;
        settings.sizemb = c.mb;
        auto s = size(settings, {&root});
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.printed, c.printed) << c.mb << " " << c.contents;
        EXPECT_EQ(s.fatsz, c.fatsz) << c.mb << " " << c.contents;
    }
}

TEST(SizeVolume, RefusesImagesOf4GiB) {
    DirList root;
    BuildSettings fits;
    fits.sizemb = 4064;
    EXPECT_TRUE(size(fits, {&root}).ok);
    EXPECT_LT(makelayout(volumeshape(), 4064 * 1024, 0).imagebytes, UINT64_C(1) << 32);

    BuildSettings toolarge;
    toolarge.sizemb = 4095;
    auto s = size(toolarge, {&root});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.printed, "mintotalclus = 0x1\ndataclus = 0x3FFC00\nimage too large\n");

    // more than a 32-bit count of clusters: the count stops at its largest
    DirList huge;
    for (int i = 0; i < 1025; ++i)
        huge.splice(huge.end(), files({UINT32_MAX}));
    s = size(toolarge, {&huge});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.printed, "mintotalclus = 0xFFFFFFFF\ndataclus = 0xFFFFFFFF\nimage too large\n");
}

TEST(SizeVolume, ALayoutWithThePartitionTablesSectorsAfterTheVolume) {
    const VolumeLayout layout = makelayout(volumeshape(), 65536, 33);
    EXPECT_EQ(layout.dataclus, 65536u);
    EXPECT_EQ(layout.fatsz, 513u);
    EXPECT_EQ(layout.firstsector, 128u);
    EXPECT_EQ(layout.sectors, 132226u);
    EXPECT_EQ(layout.firstdatasector, 1282u);
    EXPECT_EQ(layout.imagebytes, UINT64_C(512) * (128 + 132226 + 33));
    EXPECT_EQ(makelayout(volumeshape(), 65536, 0).imagebytes, UINT64_C(512) * (128 + 132226));

    // the largest volume below 4 GiB leaves no room for them
    for (const uint32_t trailing : {0u, 33u}) {
        DirList root = files({0x3F807Du * 1024});
        BuildSettings settings;
        testing::internal::CaptureStdout();
        VolumeLayout sized = volumeshape();
        const bool ok = sizevolume(settings, {&root}, trailing, sized);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, trailing == 0);
        EXPECT_EQ(printed, std::string("mintotalclus = 0x3F807E\ndataclus = 0x3F807E\n") +
                               (trailing == 0 ? "" : "image too large\n"));
    }
}

}  // namespace

namespace {

// The shape `lines` ask for, and what volumeshape printed.
struct Shaped {
    bool ok;
    std::string printed;
    VolumeLayout shape;
};

Shaped shapeof(const BuildSettings& settings) {
    Shaped s{};
    testing::internal::CaptureStdout();
    s.ok = volumeshape(settings, s.shape);
    s.printed = testing::internal::GetCapturedStdout();
    return s;
}

TEST(VolumeShape, WithoutItsLinesTheShapeOfOld) {
    const Shaped s = shapeof(BuildSettings{});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.printed, "");
    const VolumeLayout old = volumeshape();
    EXPECT_EQ(makelayout(s.shape, 65536, 0).imagebytes, makelayout(old, 65536, 0).imagebytes);
    EXPECT_EQ(s.shape.sectorbytes, 512u);
    EXPECT_EQ(s.shape.clusterbytes, 1024u);
    EXPECT_EQ(s.shape.firstsector, 128u);
    EXPECT_EQ(s.shape.reservedsectors, 128u);
    EXPECT_EQ(s.shape.rootentries, 0u);
    EXPECT_EQ(s.shape.media, 0xF8);
    EXPECT_EQ(s.shape.drivenumber, 0x80);
}

TEST(VolumeShape, FourKiBSectorsKeepTheBytePositions) {
    BuildSettings settings;
    settings.sectorbytes = 4096;
    const Shaped s = shapeof(settings);
    ASSERT_TRUE(s.ok);
    // the partition at byte 65,536, FAT32's reserved area 64 KiB, a cluster one sector
    EXPECT_EQ(s.shape.firstsector, 16u);
    EXPECT_EQ(s.shape.reservedsectors, 16u);
    EXPECT_EQ(s.shape.clusterbytes, 4096u);
    EXPECT_EQ(s.shape.partitionpos(), 65536u);
    EXPECT_EQ(s.shape.volumepos(s.shape.fsinfosector), 65536u + 4096);
    EXPECT_EQ(s.shape.volumepos(s.shape.backupbootsector), 65536u + 6 * 4096);
    const VolumeLayout layout = makelayout(s.shape, 65525, 0);
    // 65,527 entries of 4 bytes in 4 KiB sectors
    EXPECT_EQ(layout.fatsz, 64u);
    EXPECT_EQ(layout.firstdatasector, 16u + 16 + 2 * 64);
    EXPECT_EQ(layout.clusterpos(3), 4096u * (16 + 16 + 128) + 4096);
}

TEST(VolumeShape, Fat12And16ReserveTheBootSectorFile) {
    std::ofstream("/tmp/mkfatimg-geometry-boot", std::ios::binary) << std::string(1500, '\xEB');
    const struct {
        uint8_t bits;
        uint32_t sectorbytes;
        const char* bootsector;
        uint32_t reserved;
    } cases[] = {
        {12, 512, "/tmp/mkfatimg-geometry-boot", 3},   // 1500 bytes: three sectors
        {16, 512, "/tmp/mkfatimg-geometry-boot", 3},
        {16, 4096, "/tmp/mkfatimg-geometry-boot", 1},
        {12, 512, "/tmp/mkfatimg-geometry-none", 1},   // its open fails in its own turn
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.bits;
        settings.sectorbytes = c.sectorbytes;
        settings.bootsector = c.bootsector;
        const Shaped s = shapeof(settings);
        ASSERT_TRUE(s.ok) << s.printed;
        EXPECT_EQ(s.shape.reservedsectors, c.reserved) << c.bootsector;
        EXPECT_FALSE(s.shape.hasfsinfo());
        EXPECT_EQ(s.shape.rootentries, 512u);
        EXPECT_EQ(s.shape.fattype, c.bits == 12 ? FatType::fat12 : FatType::fat16);
    }
    std::remove("/tmp/mkfatimg-geometry-boot");
}

TEST(VolumeShape, LinesThatCannotGoTogetherAreRefused) {
    const struct {
        void (*set)(BuildSettings&);
        const char* line;
    } cases[] = {
        {[](BuildSettings& s) { s.nopartition = true, s.mbr = "mbr.bin"; }, "error nopartition beside mbr\n"},
        {[](BuildSettings& s) { s.nopartition = true, s.gpt = true; }, "error nopartition beside gpt\n"},
        {[](BuildSettings& s) { s.nopartition = true, s.parttype = 0xEF; }, "error nopartition beside parttype\n"},
        {[](BuildSettings& s) { s.sectorbytes = 4096, s.clusterbytes = 2048; }, "error cluster smaller than sector 2048\n"},
        {[](BuildSettings& s) { s.rootentries = 224; }, "error rootentries on FAT32\n"},
        {[](BuildSettings& s) { s.fatbits = 32, s.rootentries = 224; }, "error rootentries on FAT32\n"},
        {[](BuildSettings& s) { s.sectorbytes = 4096, s.volumebytes = 1024 * 1025, s.volumetext = "1025K"; },
         "error volume not in whole sectors 1025K\n"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        c.set(settings);
        const Shaped s = shapeof(settings);
        EXPECT_FALSE(s.ok) << c.line;
        EXPECT_EQ(s.printed, c.line);
    }
}

// A partition type stands for its FAT type: systems that go by it would
// read the volume with another FAT. The EFI system partition fits any.
TEST(VolumeShape, APartitionTypeIsTheVolumesFatTypes) {
    const struct {
        uint8_t fatbits;  // 0: no fat line
        uint8_t parttype;
        bool fits;
    } cases[] = {
        {0, 0x0B, true},   {0, 0x0C, true},   {0, 0xEF, true},   {0, 0x01, false},  {0, 0x06, false},
        {32, 0x0B, true},  {32, 0x0E, false}, {16, 0x04, true},  {16, 0x06, true},  {16, 0x0E, true},
        {16, 0xEF, true},  {16, 0x0B, false}, {16, 0x0C, false}, {16, 0x01, false}, {12, 0x01, true},
        {12, 0xEF, true},  {12, 0x06, false}, {12, 0x0C, false},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.fatbits;
        settings.parttype = c.parttype;
        settings.parttypetext = "0xT";
        settings.parttypeline = 7;
        const Shaped s = shapeof(settings);
        EXPECT_EQ(s.ok, c.fits) << int(c.fatbits) << " " << int(c.parttype);
        EXPECT_EQ(s.printed, c.fits ? "" : "error bad partition type 0xT line 7\n") << int(c.parttype);
    }
}

// Readers take a fixed root in whole sectors only (fsck.fat: "doesn't span
// an integral number of sectors"): a count is rounded up to them, as
// mkfs.fat rounds, or down where BPB_RootEntCnt's 16 bits hold no more.
TEST(VolumeShape, TheFixedRootFillsWholeSectors) {
    const struct {
        uint8_t fatbits;
        uint32_t sectorbytes;  // 0: no sector line
        uint32_t asked;        // 0: no rootentries line
        uint32_t built;
    } cases[] = {
        {12, 0, 17, 32},        {12, 0, 504, 512},      {16, 0, 65535, 65520},  {12, 0, 224, 224},
        {16, 512, 16, 16},      {12, 0, 0, 512},        {12, 4096, 16, 128},    {16, 4096, 224, 256},
        {16, 4096, 512, 512},   {16, 4096, 65535, 65408}, {12, 4096, 0, 512},  {16, 4096, 65408, 65408},
        {12, 512, 65520, 65520}, {12, 512, 65521, 65520}, {16, 4096, 129, 256},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.fatbits;
        settings.sectorbytes = c.sectorbytes;
        settings.rootentries = c.asked;
        const Shaped s = shapeof(settings);
        ASSERT_TRUE(s.ok) << c.asked;
        EXPECT_EQ(s.shape.rootentries, c.built) << c.sectorbytes << " " << c.asked;
        EXPECT_EQ(rootentrycount(settings), c.built) << c.asked;
        EXPECT_EQ(s.shape.rootentries * 32 % s.shape.sectorbytes, 0u) << c.asked;
        // the count as built, where it is not the line's
        EXPECT_EQ(s.printed, c.asked != 0 && c.built != c.asked ? "rootentries = " + std::to_string(c.built) + "\n" : "")
            << c.asked;
    }
}

TEST(VolumeShape, FloppiesGetTheirMediaByteAndGeometry) {
    const struct {
        uint64_t bytes;
        uint8_t media;
        uint16_t sectorspertrack;
        uint32_t dataclus, fatsz, firstdata;  // as DOS formats it: 512-byte clusters but on 360K and 720K
        uint32_t clusterbytes, rootentries;
    } cases[] = {
        {360 * 1024, 0xFD, 9, 354, 2, 12, 1024, 112},
        {720 * 1024, 0xF9, 9, 713, 3, 14, 1024, 112},
        {1200 * 1024, 0xF9, 15, 2371, 7, 29, 512, 224},
        {1440 * 1024, 0xF0, 18, 2847, 9, 33, 512, 224},
        {2880 * 1024, 0xF0, 36, 2863, 9, 34, 1024, 240},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = 12;
        settings.nopartition = true;
        settings.volumebytes = c.bytes;
        settings.clusterbytes = c.clusterbytes;
        settings.rootentries = c.rootentries;
        const Shaped s = shapeof(settings);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.shape.media, c.media) << c.bytes;
        EXPECT_EQ(s.shape.sectorspertrack, c.sectorspertrack) << c.bytes;
        EXPECT_EQ(s.shape.heads, 2u);
        EXPECT_EQ(s.shape.drivenumber, 0x00);
        EXPECT_EQ(s.shape.firstsector, 0u);
        const VolumeLayout layout = fitlayout(s.shape, 0);
        EXPECT_EQ(layout.sectors, c.bytes / 512);
        EXPECT_EQ(layout.dataclus, c.dataclus) << c.bytes;
        EXPECT_EQ(layout.fatsz, c.fatsz) << c.bytes;
        EXPECT_EQ(layout.firstdatasector, c.firstdata) << c.bytes;
        EXPECT_EQ(layout.imagebytes, c.bytes);
    }
    // another size, or a partitioned disk, is a fixed disk
    BuildSettings settings;
    settings.nopartition = true;
    settings.volumebytes = 1441 * 1024;
    EXPECT_EQ(shapeof(settings).shape.media, 0xF8);
    settings.nopartition = false;
    settings.volumebytes = 1440 * 1024;
    EXPECT_EQ(shapeof(settings).shape.media, 0xF8);
}

// sizevolume on an empty tree under `settings`'s shape.
Sized sizeshape(const BuildSettings& settings, uint32_t filebytes = 0, uint32_t trailing = 0) {
    Sized s{};
    VolumeLayout layout;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(volumeshape(settings, layout));
    DirList root = filebytes ? files({filebytes}) : DirList();
    s.ok = sizevolume(settings, {&root}, trailing, layout);
    s.printed = testing::internal::GetCapturedStdout();
    s.fatsz = layout.fatsz;
    return s;
}

TEST(SizeVolume, EachTypeKeepsItsClusterCountInItsRange) {
    const struct {
        uint8_t bits;
        uint32_t sizemb;
        uint64_t volumebytes;
        uint32_t clusterbytes;
        uint32_t filebytes;
        const char* printed;
        bool ok;
    } cases[] = {
        // small contents: the type's smallest volume
        {12, 0, 0, 0, 3000, "mintotalclus = 0x3\ndataclus = 0x3\n", true},
        {12, 0, 0, 0, 0, "mintotalclus = 0x0\ndataclus = 0x1\n", true},
        {16, 0, 0, 0, 3000, "mintotalclus = 0x3\ndataclus = 0xFF5\n", true},
        {32, 0, 0, 0, 3000, "mintotalclus = 0x4\ndataclus = 0xFFF5\n", true},
        // the range's ends
        {12, 0, 0, 1024, 4084 * 1024, "mintotalclus = 0xFF4\ndataclus = 0xFF4\n", true},
        {12, 0, 0, 1024, 4085 * 1024, "mintotalclus = 0xFF5\ndataclus = 0xFF5\ntoo many clusters for FAT12: 4085\n",
         false},
        {12, 5, 0, 1024, 0, "mintotalclus = 0x0\ndataclus = 0x1400\ntoo many clusters for FAT12: 5120\n", false},
        {16, 64, 0, 1024, 0, "mintotalclus = 0x0\ndataclus = 0x10000\ntoo many clusters for FAT16: 65536\n", false},
        {16, 64, 0, 2048, 0, "mintotalclus = 0x0\ndataclus = 0x8000\n", true},
        // an exact volume: the clusters it holds, too few for the type or the contents
        {32, 0, 32 << 20, 1024, 0, "mintotalclus = 0x1\ndataclus = 0x7EC0\ntoo few clusters for FAT32: 32448\n", false},
        // (4,096 sectors from 128: 1 reserved, 7 that align the data area at
        // sector 184, two FATs of 8 and the root's 32; 8,040 sectors left)
        {16, 0, 2 << 20, 1024, 0, "mintotalclus = 0x0\ndataclus = 0x7E4\ntoo few clusters for FAT16: 2020\n", false},
        {12, 0, 1440 << 10, 512, 2 << 20,
         "mintotalclus = 0x1000\ndataclus = 0xB08\nvolume too small for 0x1000 clusters\n", false},
        // volume wins over size (16,384 sectors: the data area at 232, past
        // 1 + 7 reserved, two FATs of 32 and the root's 32)
        {16, 100, 8 << 20, 1024, 0, "mintotalclus = 0x0\ndataclus = 0x1FCC\n", true},
        // past 4 GiB with a volume line, not with a size line
        {32, 0, UINT64_C(5) << 30, 32768, 0, "mintotalclus = 0x1\ndataclus = 0x27FD6\n", true},
        {32, 4000, 0, 32768, 0, "mintotalclus = 0x1\ndataclus = 0x1F400\n", true},
        {32, 4095, 0, 32768, 0, "mintotalclus = 0x1\ndataclus = 0x1FFE0\nimage too large\n", false},
        {32, 0, UINT64_C(4) << 40, 32768, 0, "mintotalclus = 0x1\ndataclus = 0x7FF8005\nimage too large\n", false},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.bits;
        settings.sizemb = c.sizemb;
        settings.volumebytes = c.volumebytes;
        settings.clusterbytes = c.clusterbytes;
        const Sized s = sizeshape(settings, c.filebytes);
        EXPECT_EQ(s.printed, c.printed) << int(c.bits) << " " << c.sizemb << " " << c.volumebytes;
        EXPECT_EQ(s.ok, c.ok) << c.printed;
    }
}

// Without a cluster line a volume line's volume takes the smallest cluster
// that keeps its count in its type's range, and says which; a definition
// that builds with the default cluster keeps it.
TEST(VolumeShape, AVolumeWithoutAClusterLineTakesTheSmallestThatFits) {
    const struct {
        uint8_t fatbits;
        uint32_t sectorbytes;
        uint64_t volumebytes;
        uint32_t clusterline;
        uint32_t built;
    } cases[] = {
        {16, 0, UINT64_C(1) << 30, 0, 16384},
        {16, 0, UINT64_C(2) << 30, 0, 32768},  // still too many: the sizing refuses it
        {12, 0, 8 << 20, 0, 2048},
        {32, 0, UINT64_C(1) << 40, 0, 4096},
        {16, 0, 64 << 20, 0, 1024},
        {16, 4096, 64 << 20, 0, 4096},
        {12, 0, 1440 << 10, 0, 1024},
        {16, 0, UINT64_C(1) << 30, 1024, 1024},
        {16, 0, 0, 0, 1024},  // no volume line
        {0, 0, 0, 0, 1024},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.fatbits;
        settings.sectorbytes = c.sectorbytes;
        settings.volumebytes = c.volumebytes;
        settings.clusterbytes = c.clusterline;
        const Shaped s = shapeof(settings);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.shape.clusterbytes, c.built) << c.volumebytes;
        const bool chosen = c.built != std::max<uint32_t>(1024, c.sectorbytes);
        EXPECT_EQ(s.printed, chosen ? "cluster = " + std::to_string(c.built) + "\n" : "") << c.volumebytes;
    }
    // the FAT16 volume of 1 GiB builds, in 16 KiB clusters
    BuildSettings settings;
    settings.fatbits = 16;
    settings.volumebytes = UINT64_C(1) << 30;
    const Sized s = sizeshape(settings);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.printed, "cluster = 16384\nmintotalclus = 0x0\ndataclus = 0xFFEE\n");
}

// The MBR's records and the BPB count sectors in 32 bits: an image holds
// 4,294,967,295 of them at most, its table's own sectors included.
TEST(SizeVolume, AnImageHoldsUpTo2To32Less1Sectors) {
    for (const uint64_t imagesectors : {uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} + 1}) {
        BuildSettings settings;
        settings.clusterbytes = 32768;
        settings.volumebytes = (imagesectors - 128 - 33) * 512;
        const Sized s = sizeshape(settings, 0, 33);
        EXPECT_EQ(s.ok, imagesectors <= UINT32_MAX) << s.printed;
        EXPECT_EQ(s.printed.find("image too large") != std::string::npos, imagesectors > UINT32_MAX) << s.printed;
    }
}

// A volume too large for any FAT is told its own count, however many
// clusters that is: 1048575G is 2,199,021,158,400 sectors.
TEST(SizeVolume, TheCountOfAHugeVolumeIsItsOwn) {
    const struct {
        uint32_t clusterbytes;  // 0: no cluster line
        const char* printed;
    } cases[] = {
        // 1 KiB: the smallest FATs that number the clusters they leave room
        // for, 8,523,337,823 sectors each, leave 1,090,987,241,312 of them
        {1024, "mintotalclus = 0x1\ndataclus = 0xFE03E82F60\ntoo many clusters for FAT32: 1090987241312\n"},
        // the largest cluster, which the volume takes without a cluster line:
        // FATs of 268,369,681 sectors each
        {0, "cluster = 32768\nmintotalclus = 0x1\ndataclus = 0x7FF7F8805\ntoo many clusters for FAT32: 34351319045\n"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.clusterbytes = c.clusterbytes;
        settings.volumebytes = UINT64_C(1048575) << 30;
        const Sized s = sizeshape(settings);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.printed, c.printed);
    }
}

// Each FAT holds an entry for every cluster number, rounded up to whole
// sectors: FAT12's 683 entries of 681 clusters take 1,024.5 bytes, so 3
// sectors; a FAT16 volume of 65,524 clusters is the most, and one more
// cluster is FAT32's.
TEST(SizeVolume, TheFatsNumberEveryClusterOfTheirType) {
    const struct {
        uint8_t bits;
        uint32_t filebytes;  // one file, in 512-byte clusters
        const char* printed;
        bool ok;
        uint32_t fatsz;
    } cases[] = {
        {12, 681 * 512, "mintotalclus = 0x2A9\ndataclus = 0x2A9\n", true, 3},
        {12, 682 * 512, "mintotalclus = 0x2AA\ndataclus = 0x2AA\n", true, 3},
        {16, 65524 * 512, "mintotalclus = 0xFFF4\ndataclus = 0xFFF4\n", true, 256},
        {16, 65525 * 512, "mintotalclus = 0xFFF5\ndataclus = 0xFFF5\ntoo many clusters for FAT16: 65525\n", false, 0},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.bits;
        settings.clusterbytes = 512;
        const Sized s = sizeshape(settings, c.filebytes);
        EXPECT_EQ(s.printed, c.printed) << c.filebytes;
        EXPECT_EQ(s.ok, c.ok) << c.filebytes;
        if (c.ok) {
            EXPECT_EQ(s.fatsz, c.fatsz) << c.filebytes;
        }
    }
}

TEST(SizeVolume, AnExactVolumeIsTheVolumesLength) {
    for (const uint32_t sectorbytes : {512u, 4096u}) {
        for (const uint8_t bits : {uint8_t{12}, uint8_t{16}, uint8_t{32}}) {
            BuildSettings settings;
            settings.fatbits = bits;
            settings.sectorbytes = sectorbytes;
            settings.clusterbytes = bits == 12 ? sectorbytes : 4096;
            settings.volumebytes = bits == 12 ? 1 << 20 : bits == 16 ? 64 << 20 : UINT64_C(600) << 20;
            VolumeLayout layout;
            testing::internal::CaptureStdout();
            const bool shaped = volumeshape(settings, layout);
            DirList root;
            const bool sized = shaped && sizevolume(settings, {&root}, 5, layout);
            const std::string printed = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(sized) << printed;
            EXPECT_EQ(layout.sectorpos(layout.sectors), settings.volumebytes);
            EXPECT_EQ(layout.imagebytes, 65536 + settings.volumebytes + 5 * sectorbytes);
            // the clusters end inside the volume, and one more would not fit
            const uint64_t dataend = layout.clusterpos(layout.dataclus + 2);
            EXPECT_LE(dataend, 65536 + settings.volumebytes);
            EXPECT_GT(dataend + layout.clusterbytes, 65536 + settings.volumebytes);
            // the FATs number every cluster
            const uint64_t entrybits = bits;
            EXPECT_GE(layout.fatbytes() * 8, (layout.dataclus + 2) * entrybits);
        }
    }
}

// Bits of one FAT entry of each type.
unsigned entrybits(FatType type) { return type == FatType::fat12 ? 12 : type == FatType::fat16 ? 16 : 32; }

// With a line of the shape, the data area starts on a multiple of the
// cluster size, of 4 KiB and of the align line's bytes, counted in the
// disk's bytes wherever the volume starts; the reserved sectors take up the
// difference, and the boot sector file keeps its room. An exact volume's
// FATs are the smallest that number the clusters they leave room for.
TEST(SizeVolume, TheDataAreaStartsOnItsBoundary) {
    const struct {
        uint8_t bits;
        uint32_t sectorbytes, clusterbytes, alignbytes;
        uint64_t volumebytes;
        uint32_t sizemb;
        uint32_t partstart;  // 0: the shape's own
        uint64_t boundary;
    } cases[] = {
        {32, 0, 4096, 0, 0, 300, 0, 4096},
        {32, 0, 1024, 0, 0, 64, 0, 4096},  // a cluster line of the old size counts too
        {32, 0, 512, 0, UINT64_C(1) << 30, 0, 0, 4096},
        {32, 0, 32768, 0, UINT64_C(3) << 30, 0, 0, 32768},
        {32, 0, 4096, 4 << 20, 0, 100, 0, 4 << 20},
        {32, 0, 2048, 0, 0, 100, 63, 4096},  // a volume off every boundary: the data area is on one
        {32, 4096, 8192, 0, UINT64_C(1) << 30, 0, 0, 8192},
        {32, 4096, 4096, 1 << 20, 0, 300, 2048, 1 << 20},
        {16, 0, 1024, 0, 8 << 20, 0, 0, 4096},
        {16, 0, 16384, 0, 256 << 20, 0, 0, 16384},
        {16, 0, 512, 0, 0, 16, 2047, 4096},
        {16, 4096, 4096, 0, 64 << 20, 0, 0, 4096},
        {12, 0, 1024, 0, 0, 2, 0, 4096},
        {12, 0, 512, 0, 1440 << 10, 0, 0, 4096},  // a floppy's size behind a table is no floppy
        {12, 4096, 4096, 0, 4 << 20, 0, 0, 4096},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.fatbits = c.bits;
        settings.sectorbytes = c.sectorbytes;
        settings.clusterbytes = c.clusterbytes;
        settings.alignbytes = c.alignbytes;
        settings.volumebytes = c.volumebytes;
        settings.sizemb = c.sizemb;
        settings.haspartstart = c.partstart != 0;
        settings.partstart = c.partstart;
        VolumeLayout layout;
        testing::internal::CaptureStdout();
        const bool shaped = volumeshape(settings, layout) && shapedisk(settings, {}, 0, layout);
        const uint32_t reserved = layout.reservedsectors;
        DirList root;
        const bool sized = shaped && sizevolume(settings, {&root}, 0, layout);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(sized) << printed;
        const uint64_t data = layout.sectorpos(layout.firstdatasector);
        EXPECT_EQ(data % c.boundary, 0u) << data << " " << c.boundary;
        EXPECT_EQ(layout.reservedsectors, reserved + layout.alignsectors);
        EXPECT_LT(layout.sectorpos(layout.alignsectors), c.boundary);
        EXPECT_EQ(layout.bootsectorroom(), layout.sectorpos(reserved));
        EXPECT_EQ(layout.firstdatasector, layout.firstsector + layout.reservedsectors +
                                              layout.numfats * layout.fatsz + layout.rootdirsectors());
        EXPECT_GE(uint64_t{layout.fatbytes()} * 8, (layout.dataclus + 2) * uint64_t{entrybits(layout.fattype)});
        if (c.volumebytes == 0)
            continue;
        EXPECT_EQ(layout.sectorpos(layout.sectors), c.volumebytes);
        // one sector less in each FAT moves the data area back by at most
        // its boundary: the clusters then room would be too many for it
        const uint64_t spc = layout.sectorspercluster();
        const uint64_t align = c.boundary / layout.sectorbytes;
        const uint64_t smaller = layout.firstdatasector - layout.alignsectors - layout.numfats;
        const uint64_t start = (smaller + align - 1) / align * align;
        const uint64_t clusters = (layout.firstsector + layout.sectors - start) / spc;
        EXPECT_LT(uint64_t{layout.fatsz - 1} * layout.sectorbytes * 8,
                  (clusters + 2) * uint64_t{entrybits(layout.fattype)})
            << "a smaller FAT would do, " << printed;
    }
}

// Without the shape's lines the data area lies where it always has; a
// floppy of a standard size keeps DOS's layout unless an align line asks.
TEST(SizeVolume, TheDataAreaOfOldAndOfFloppies) {
    const struct {
        bool fat12floppy;
        uint32_t alignbytes;
        uint32_t firstdatasector, alignsectors;
    } cases[] = {
        {false, 0, 0x502, 0},  // size 64: byte 656,384
        {true, 0, 33, 0},      // 1440K: 1 reserved, 2 FATs of 9, the root's 14
        {true, 4096, 40, 7},
        {true, 512, 40, 7},  // 4 KiB at least
        {true, 16384, 64, 31},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.sizemb = 64;
        if (c.fat12floppy) {
            settings.nopartition = true;
            settings.fatbits = 12;
            settings.volumebytes = 1440 << 10;
            settings.clusterbytes = 512;
            settings.rootentries = 224;
        }
        settings.alignbytes = c.alignbytes;
        VolumeLayout layout;
        testing::internal::CaptureStdout();
        const bool shaped = volumeshape(settings, layout);
        DirList root;
        const bool sized = shaped && sizevolume(settings, {&root}, 0, layout);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(sized) << printed;
        EXPECT_EQ(layout.firstdatasector, c.firstdatasector) << c.alignbytes;
        EXPECT_EQ(layout.alignsectors, c.alignsectors) << c.alignbytes;
    }
}

}  // namespace
