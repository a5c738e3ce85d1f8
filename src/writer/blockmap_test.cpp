/*
 * Checks the steps that turn a FAT into a block map, each on its own and without an image file.
 * Volume ranges come from a layout and a hand-set FAT, while the joining, block rounding and XML
 * steps get literal input. Expected values are exact, so a changed boundary, order or join rule
 * shows up here.
 */
#include "writer/blockmap.h"

#include "tree/geometry.h"
#include "writer/clusters.h"
#include "writer/sha256.h"
#include "fatfixture.h"
#include "testutil.h"

#include <string>
#include <vector>

namespace {

TEST(BlockMap, VolumeRangesLeaveOnlyTheFreeClustersOut) {
    const VolumeLayout layout = makelayout(volumeshape(), 65536, 0);
    Fat fat;
    setfat(fat, layout, {{2, fatendofchain}, {3, 4}, {4, fatendofchain}, {9, fatendofchain}, {65537, fatendofchain}});
    const std::vector<ByteRange> ranges = volumeranges(fat, layout);
    ASSERT_EQ(ranges.size(), 3u);
    // the tables, reserved area and FATs, then clusters 2 to 4 right after them
    EXPECT_EQ(ranges[0].begin, 0u);
    // Cluster 2 starts where the opening range ends, so 2, 3 and 4 each extend that range; free
    // cluster 5 stops it.
    EXPECT_EQ(ranges[0].end, layout.clusterpos(5));
    EXPECT_EQ(ranges[1].begin, layout.clusterpos(9));
    EXPECT_EQ(ranges[1].end, layout.clusterpos(10));
    EXPECT_EQ(ranges[2].begin, layout.clusterpos(65537));  // the last cluster
    EXPECT_EQ(ranges[2].end, layout.clusterpos(65538));
}

TEST(BlockMap, RangesJoinedInOrder) {
    // Sorted by begin, 10 meets 10 and gives 0 to 20, the empty 30 to 30 is dropped, and 55 falls
    // inside 50 to 60, whose end grows to 70.
    const std::vector<ByteRange> joined = joinranges({{50, 60}, {0, 10}, {10, 20}, {55, 70}, {30, 30}, {25, 26}});
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ByteRange& range : joined)
        got.emplace_back(range.begin, range.end);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 20}, {25, 26}, {50, 70}}));
}

TEST(BlockMap, BlockRunsHoldEveryByteAndJoinWhereTheyMeet) {
    // A range's last block is (end - 1) / 4096, so end 4096 stays in block 0 and 4097 reaches
    // block 1. Runs join when the next first block is at most the previous last plus one.
    const struct {
        std::vector<ByteRange> ranges;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
    } cases[] = {
        {{{0, 1}}, {{0, 0}}},
        {{{0, 4096}}, {{0, 0}}},
        {{{0, 4097}}, {{0, 1}}},
        {{{100, 200}, {300, 400}}, {{0, 0}}},             // in one block
        {{{0, 4096}, {4096, 5000}}, {{0, 1}}},            // meeting at a block's edge
        {{{0, 4096}, {8192, 8193}}, {{0, 0}, {2, 2}}},    // a block between
        {{{4095, 4097}, {3 * 4096 - 1, 3 * 4096}}, {{0, 2}}},          // blocks side by side
        {{{4095, 4097}, {3 * 4096, 3 * 4096 + 1}}, {{0, 1}, {3, 3}}},
        {{{0, 0}, {5, 5}}, {}},                           // empty ranges hold no block
    };
    for (const auto& c : cases) {
        const std::vector<BlockRun> runs = blockruns(c.ranges);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const BlockRun& run : runs)
            got.emplace_back(run.first, run.last);
        // The message calls front() and back(), so every case needs at least one range, even an
        // empty one.
        EXPECT_EQ(got, c.runs) << c.ranges.front().begin << " " << c.ranges.back().end;
    }
}

TEST(BlockMap, TheBlockMapCarriesItsOwnChecksum) {
    const std::string sum(64, 'a');
    // One checksum per run, in the same order, since they are paired by index.
    const std::string text = makeblockmap(10000, {{0, 0}, {2, 2}}, {sum, std::string(64, 'b')});
    EXPECT_NE(text.find("<ImageSize> 10000 </ImageSize>"), std::string::npos);
    // Rounded up: (10000 + 4095) / 4096 gives 3, the last block being partial.
    EXPECT_NE(text.find("<BlocksCount> 3 </BlocksCount>"), std::string::npos);
    EXPECT_NE(text.find("<MappedBlocksCount> 2 </MappedBlocksCount>"), std::string::npos);
    // A run of one block is written as a single number, without a dash.
    EXPECT_NE(text.find("<Range chksum=\"" + sum + "\"> 0 </Range>"), std::string::npos);
    // the checksum of the text with its own digits all "0", as bmaptool checks it
    const std::string open = "<BmapFileChecksum> ";
    const size_t at = text.find(open) + open.size();
    const std::string own = text.substr(at, 64);
    std::string zeroed = text;
    zeroed.replace(at, 64, std::string(64, '0'));
    Sha256 hash;
    hash.update(zeroed.data(), zeroed.size());
    EXPECT_EQ(own, hash.finishhex());
}

}  // namespace
