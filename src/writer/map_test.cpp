#include "writer/map.h"

#include "deffile/deffile.h"
#include "makerule/makerule.h"
#include "tree/geometry.h"
#include "writer/clusters.h"
#include "fatfixture.h"
#include "testutil.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(ImageMap, ChainsAreReadAsRunsInChainOrder) {
    const VolumeLayout layout = makelayout(volumeshape(), 65536, 0);
    // 10 11 12 then 40 41, then back to 5; a chain that loops stops at the FAT's length
    Fat fat;
    setfat(fat, layout, {{10, 11}, {11, 12}, {12, 40}, {40, 41}, {41, 5}, {5, fatendofchain},
                                   {20, 21}, {21, 20}});
    std::vector<ClusterExtent> runs;
    chainextents(fat, 10, runs);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, 10u);
    EXPECT_EQ(runs[0].count, 3u);
    EXPECT_EQ(runs[1].first, 40u);
    EXPECT_EQ(runs[1].count, 2u);
    EXPECT_EQ(runs[2].first, 5u);
    EXPECT_EQ(runs[2].count, 1u);
    chainextents(fat, 0, runs);
    EXPECT_TRUE(runs.empty());  // a file without data
    uint64_t looped = 0;
    chainextents(fat, 20, runs);
    for (const ClusterExtent& run : runs)
        looped += run.count;
    EXPECT_EQ(looped, fat.count);
}

TEST(ImageMap, ShortNamesAsReadersShowThem) {
    const struct {
        const char name[12];
        const char* text;
    } cases[] = {
        {"KERNEL  BIN", "KERNEL.BIN"},
        {"README     ", "README"},
        {"A       B  ", "A.B"},
        {"\x05" "ABC    TXT", "\xE5" "ABC.TXT"},  // the stand-in for a first byte E5
    };
    for (const auto& c : cases) {
        uint8_t name[11];
        std::memcpy(name, c.name, 11);
        EXPECT_EQ(shortnametext(name), c.text);
    }
}

// A tree of some thousands of long-named files, whose map takes more than
// one write, with its clusters placed, and an image to copy it into.
class MapBesideTheCopy : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        for (int d = 0; d < 6; ++d) {
            const std::string dir = "src/Directory number " + std::to_string(d);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 800; ++f)
                makefile(dir + "/A file with a long name " + std::to_string(f) + ".bin", f * 7 % 2500,
                         static_cast<uint8_t>(f));
        }
        settings.longnames = true;
        settings.files.push_back(FileSpec{"src", "", FileSpec::Kind::tree});
        testing::internal::CaptureStdout();
        ASSERT_TRUE(buildtree(settings, tree));
        testing::internal::GetCapturedStdout();
        layout = makelayout(volumeshape(), 65536, 0);
        makefat(fat, layout);
        placeclusters(fat, tree.root, layout);
        makefile("image", 0);
        std::filesystem::resize_file("image", layout.sectorpos(layout.firstsector));  // the table's sectors
        image = HostFile::openupdate("image");
        ASSERT_TRUE(image.isopen());
    }
    MapSources sources() { return {settings, tree.root, layout, fat, image}; }
    // The map into `path`, made while the tree is copied when `copy` is set.
    bool makemap(const std::string& path, bool copy) {
        HostFile file = createsidefile(path);
        ImageMap map;
        map.start(file, sources());
        if (copy && !writedir(fat, tree.root, layout, image))
            return false;
        return map.finish() && commitsidefile(file);
    }

    BuildSettings settings;
    ImageTree tree;
    VolumeLayout layout;
    Fat fat;
    HostFile image;
};

TEST_F(MapBesideTheCopy, TheMapMadeBesideTheCopyIsTheOneMadeInItsTurn) {
    ASSERT_TRUE(makemap("beside.json", true));
    const std::vector<uint8_t> beside = readbytes("beside.json");
    ASSERT_GT(beside.size(), 1u << 20);  // more than one write
    EXPECT_NE(std::string(beside.begin(), beside.end()).find("/Directory number 5/A file with a long name 799.bin"),
              std::string::npos);
    // one host call at a time: no thread, the map made by `finish`
    expectoneatatime([&] { return makemap("alone.json", false) && readbytes("alone.json") == beside; });
}

TEST_F(MapBesideTheCopy, AFailureIsToldOnceByFinishAndNotAtAllByARunThatFailedFirst) {
    makefile("readonly.json", 0);
    HostFile file = HostFile::openread("readonly.json");  // every write fails
    ASSERT_TRUE(file.isopen());
    {
        ImageMap map;
        testing::internal::CaptureStdout();
        map.start(file, sources());
        EXPECT_TRUE(writedir(fat, tree.root, layout, image));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(map.finish());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not write readonly.json\n");
    }
    // a run that ends before `finish`: the map stops, and tells nothing
    testing::internal::CaptureStdout();
    {
        ImageMap map;
        map.start(file, sources());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(readbytes("readonly.json").size(), 0u);
}

}  // namespace
