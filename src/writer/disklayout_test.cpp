#include "writer/disklayout.h"

#include "deffile/deffile.h"
#include "tree/geometry.h"
#include "tree/tree.h"
#include "testutil.h"
#include "writer/partitiontable.h"

#include <ostream>
#include <tuple>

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
        settings.gpt = c.trailing != 0;
        settings.partitions.resize(c.bytes.size());
        VolumeLayout shape;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(volumeshape(settings, shape));
        ASSERT_TRUE(shapedisk(settings, c.bytes, c.rawend, shape));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const auto table = makepartitiontable(settings, shape);
        ASSERT_EQ(table->trailingsectors(), c.trailing);
        const uint32_t dataclus = c.sectorbytes == 512 ? 65536 : 16384;
        VolumeLayout layout = makelayout(shape, dataclus, c.trailing);
        ASSERT_TRUE(placepartitions(settings, *table, layout));
        EXPECT_EQ(layout.firstsector, c.partstart);
        std::vector<std::pair<uint64_t, uint64_t>> places;
        for (const VolumeLayout::Partition& p : layout.partitions)
            places.emplace_back(p.firstsector, p.sectors);
        EXPECT_EQ(places, c.places) << c.sectorbytes << " " << c.partalign;
        EXPECT_EQ(layout.imagesectors(), c.imagesectors) << c.sectorbytes << " " << c.partalign;
        EXPECT_GE(places.front().first, uint64_t{layout.firstsector} + layout.sectors);
    }
}

// The placement's own lines: offsets, sizes, rest and disksize, and the
// logical partitions of an MBR of five or more, each a boundary after its
// EBR; in 512-byte sectors, the size 64 volume from 2048 to 134273.
struct Placed {
    uint64_t first, sectors, ebr;
    bool operator==(const Placed& o) const { return first == o.first && sectors == o.sectors && ebr == o.ebr; }
};
std::ostream& operator<<(std::ostream& out, const Placed& p) {
    return out << "{" << p.first << ", " << p.sectors << ", " << p.ebr << "}";
}

struct LayoutCase {
    bool gpt;
    uint64_t disksize;
    // each partition: its bytes, its offset (0: none), whether it is rest
    std::vector<std::tuple<uint64_t, uint64_t, bool>> partitions;
    std::vector<Placed> places;  // or none, where `printed` is a refusal
    uint64_t imagesectors;
    const char* printed;
};

void placecase(const LayoutCase& c) {
    BuildSettings settings;
    settings.gpt = c.gpt;
    settings.haspartstart = true;
    settings.partstart = 2048;
    settings.disksize = c.disksize;
    settings.disksizetext = std::to_string(c.disksize);
    std::vector<uint64_t> bytes;
    for (const auto& [size, offset, rest] : c.partitions) {
        PartitionLine line;
        line.mbrtype = 0x83;
        line.hasgpttype = true;
        line.hasoffset = offset != 0;
        line.offset = offset;
        line.offsettext = std::to_string(offset);
        line.rest = rest;
        line.lineno = 7;
        settings.partitions.push_back(line);
        bytes.push_back(size);
    }
    VolumeLayout shape = volumeshape();
    testing::internal::CaptureStdout();
    bool ok = shapedisk(settings, bytes, 0, shape);
    std::unique_ptr<PartitionTable> table;
    VolumeLayout layout;
    if (ok) {
        table = makepartitiontable(settings, shape);
        layout = makelayout(shape, 65536, table->trailingsectors());
        ok = placepartitions(settings, *table, layout);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(ok, *c.printed == '\0');
    if (!ok)
        return;
    std::vector<Placed> places;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const VolumeLayout::Partition& p = layout.partitions[i];
        places.push_back({p.firstsector, p.sectors, table->islogical(i) ? p.ebrsector : 0});
    }
    EXPECT_EQ(places, c.places);
    EXPECT_EQ(layout.imagesectors(), c.imagesectors);
}

TEST(PlacePartitions, OffsetsSizesRestAndDisksize) {
    constexpr uint64_t M = 1u << 20, G = 1u << 30;
    const LayoutCase cases[] = {
        // at an offset, and the next one on the boundary after it
        {false, 0, {{M, 2 * G, false}, {M, 0, false}}, {{4194304, 2048, 0}, {4196352, 2048, 0}}, 4198400, ""},
        // an offset before the one that follows the volume: the next follows it
        {false, 0, {{M, 0, false}, {M, 100 * M, false}, {M, 0, false}},
         {{135168, 2048, 0}, {204800, 2048, 0}, {206848, 2048, 0}}, 208896, ""},
        // a size larger than the file, which the line gives as the bytes
        {false, 0, {{G, 0, false}}, {{135168, 2097152, 0}}, 135168 + 2097152, ""},
        // the disk's length: the MBR disk as long, the GPT's backup at its end
        {false, 8 * G, {{M, 0, false}}, {{135168, 2048, 0}}, 16777216, ""},
        {true, 8 * G, {{M, 0, false}}, {{135168, 2048, 0}}, 16777216, ""},
        // the last partition takes the rest, up to the backup GPT
        {false, 2 * G, {{M, 0, false}, {1, 0, true}}, {{135168, 2048, 0}, {137216, 4194304 - 137216, 0}}, 4194304,
         ""},
        {true, 2 * G, {{16 * M, 0, true}}, {{135168, 4194304 - 33 - 135168, 0}}, 4194304, ""},
        // of exactly what the disk holds
        {false, 135168 * 512 + 512, {{1, 0, true}}, {{135168, 1, 0}}, 135169, ""},
        // five partitions under an MBR: the fourth and fifth logical, each
        // EBR on a boundary and its partition on the next
        {false, 0, {{M, 0, false}, {M, 0, false}, {M, 0, false}, {3 * 512, 0, false}},
         {{135168, 2048, 0}, {137216, 2048, 0}, {141312, 2048, 139264}, {145408, 3, 143360}}, 145411, ""},
        // a logical one at an offset: its EBR a boundary before it; the
        // last logical partition takes the rest
        {false, 4 * G, {{M, 0, false}, {M, 0, false}, {M, 2 * G, false}, {M, 0, true}},
         {{135168, 2048, 0}, {137216, 2048, 0}, {4194304, 2048, 4192256}, {4198400, 8388608 - 4198400, 4196352}},
         8388608, ""},
        // under a GPT five are five entries
        {true, 0, {{M, 0, false}, {M, 0, false}, {M, 0, false}, {M, 0, false}},
         {{135168, 2048, 0}, {137216, 2048, 0}, {139264, 2048, 0}, {141312, 2048, 0}}, 141312 + 2048 + 33, ""},
        // refusals
        {false, 64 * M, {{M, 0, false}}, {}, 0, "error disksize 67108864 is smaller than the disk's 70254592 bytes\n"},
        {true, 135168 * 512 + 512 * 33, {{1, 0, true}}, {}, 0,
         "error disksize 69222912 is smaller than the disk's 69223424 bytes\n"},
        {false, 2 * (UINT64_C(1) << 40), {{M, 0, false}}, {}, 0,
         "error disksize 2199023255552 is more than the table's 4294967295 sectors\n"},
        {false, 0, {{M, 2 * (UINT64_C(1) << 40), false}}, {}, 0, "image too large\n"},
        {false, 1000, {{M, 0, false}}, {}, 0, "error disksize 1000 is no multiple of the sector size 512\n"},
        {false, 0, {{M, 1000, false}}, {}, 0,
         "error partition offset 1000 is no multiple of the sector size 512 line 7\n"},
        {false, 2 * G, {{M, 0, true}, {M, 0, false}}, {}, 0, "error only the last partition takes rest line 7\n"},
        {false, 0, {{M, 0, true}}, {}, 0, "error rest without disksize line 7\n"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gpt << " " << c.disksize << " " << c.printed);
        placecase(c);
    }
    // a GPT describes a disk past 2 TiB
    placecase({true, 3 * (UINT64_C(1) << 40), {{M, 0, true}},
               {{135168, (UINT64_C(3) << 31) - 33 - 135168, 0}}, UINT64_C(3) << 31, ""});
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
    settings.gpt = true;
    settings.partitions.resize(1);
    VolumeLayout layout = volumeshape();
    ASSERT_TRUE(shapedisk(settings, {UINT64_C(8) << 30}, 0, layout));
    ImageTree tree;
    const auto table = makepartitiontable(settings, layout);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(sizevolume(settings, tree.dirs, 33, layout));
    EXPECT_TRUE(placepartitions(settings, *table, layout));
    testing::internal::GetCapturedStdout();
    EXPECT_GT(layout.imagebytes, UINT64_C(11) << 30);
    // where the volume itself would pass it, as without the lines
    settings.sizemb = 4064;
    settings.partstart = 40000;
    settings.partitions.clear();
    layout = volumeshape();
    ASSERT_TRUE(shapedisk(settings, {}, 0, layout));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sizevolume(settings, tree.dirs, 33, layout));
    EXPECT_TRUE(testing::internal::GetCapturedStdout().find("image too large\n") != std::string::npos);
}

}  // namespace
