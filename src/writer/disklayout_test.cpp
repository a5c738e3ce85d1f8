#include "writer/disklayout.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "testutil.h"

namespace {

// The disk around the volume: the volume from partstart, each further
// partition on the next boundary after what comes before it, rounded up to
// whole sectors, the image to the last partition or blob and then the
// table's own sectors; in the sectors of the shape.
TEST(ShapeDisk, FurtherPartitionsOnTheirBoundaryAfterTheVolume) {
    const struct {
        uint32_t sectorbytes;
        uint32_t partstart;
        uint64_t partalign;
        std::vector<uint64_t> bytes;
        uint64_t rawend;
        uint32_t trailing;
        std::vector<std::pair<uint64_t, uint64_t>> places;  // first sector, sectors
        uint64_t imagesectors;
    } cases[] = {
        // the size 64 volume from 2048 to 134273: the next MiB is sector 135168
        {512, 2048, 1u << 20, {1, 1u << 20, (3u << 20) + 1}, 0, 0,
         {{135168, 1}, {137216, 2048}, {139264, 6145}}, 139264 + 6145},
        // the GPT's backup after the last partition; a blob further out
        // takes the image with it
        {512, 2048, 1u << 20, {4096}, 0, 33, {{135168, 8}}, 135168 + 8 + 33},
        {512, 2048, 1u << 20, {4096}, UINT64_C(100) << 20, 33, {{135168, 8}}, (100u << 11) + 33},
        // another boundary; a blob before the volume changes nothing
        {512, 2048, 4096, {512}, 8192, 0, {{134280, 1}}, 134281},
        // 4 KiB sectors: the boundary and the sizes in them
        {4096, 256, 1u << 20, {4097, 1}, 0, 5, {{256 + 16640, 2}, {17152, 1}}, 17153 + 5},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.sectorbytes = c.sectorbytes;
        settings.haspartstart = true;
        settings.partstart = c.partstart;
        settings.partalign = c.partalign;
        VolumeLayout shape;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(volumeshape(settings, shape));
        ASSERT_TRUE(shapedisk(settings, c.bytes, c.rawend, shape));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const uint32_t dataclus = c.sectorbytes == 512 ? 65536 : 16384;
        VolumeLayout layout = makelayout(shape, dataclus, c.trailing);
        ASSERT_TRUE(placepartitions(layout, c.trailing));
        EXPECT_EQ(layout.firstsector, c.partstart);
        std::vector<std::pair<uint64_t, uint64_t>> places;
        for (const VolumeLayout::Partition& p : layout.partitions)
            places.emplace_back(p.firstsector, p.sectors);
        EXPECT_EQ(places, c.places) << c.sectorbytes << " " << c.partalign;
        EXPECT_EQ(layout.imagesectors(), c.imagesectors) << c.sectorbytes << " " << c.partalign;
        EXPECT_GE(places.front().first, uint64_t{layout.firstsector} + layout.sectors);
    }
}

TEST(ShapeDisk, RefusesABoundaryInsideASectorAndLinesBesideNoPartition) {
    const struct {
        uint32_t sectorbytes;
        uint64_t partalign;
        bool nopartition, haspartstart, haspartition;
        const char* printed;
    } cases[] = {
        {512, 1000, false, false, false, "error partalign 1000 is no multiple of the sector size 512\n"},
        {4096, 512, false, false, false, "error partalign 512 is no multiple of the sector size 4096\n"},
        {512, 1u << 20, true, true, false, "error nopartition beside partstart\n"},
        {512, 1u << 20, true, false, true, "error nopartition beside partition\n"},
    };
    for (const auto& c : cases) {
        BuildSettings settings;
        settings.sectorbytes = c.sectorbytes;
        settings.partalign = c.partalign;
        settings.nopartition = c.nopartition;
        settings.haspartstart = c.haspartstart;
        if (c.haspartition)
            settings.partitions.emplace_back();
        VolumeLayout shape = volumeshape();
        shape.sectorbytes = c.sectorbytes;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(shapedisk(settings, std::vector<uint64_t>(settings.partitions.size(), 512), 0, shape));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// A volume that with its table stays below 4 GiB is built wherever it
// starts, and partitions after it may reach beyond.
TEST(SizeVolume, PartitionsMayReachPast4GiB) {
    BuildSettings settings;
    settings.sizemb = 4000;
    settings.haspartstart = true;
    settings.partstart = 2048;
    VolumeLayout layout = volumeshape();
    ASSERT_TRUE(shapedisk(settings, {UINT64_C(8) << 30}, 0, layout));
    ImageTree tree;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sizevolume(settings, tree.dirs, 33, layout));
    EXPECT_TRUE(placepartitions(layout, 33));
    testing::internal::GetCapturedStdout();
    EXPECT_GT(layout.imagebytes, UINT64_C(11) << 30);
    // where the volume itself would pass it, as without the lines
    settings.sizemb = 4064;
    settings.partstart = 40000;
    layout = volumeshape();
    ASSERT_TRUE(shapedisk(settings, {}, 0, layout));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sizevolume(settings, tree.dirs, 33, layout));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().find("image too large\n") != std::string::npos);
}

}  // namespace
