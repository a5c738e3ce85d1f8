#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "tree/tree.h"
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
