#include "writer/bootrecords.h"
#include "writer/clusters.h"
#include "writer/container.h"

#include "deffile/deffile.h"
#include "host/ahead.h"
#include "writer/progress.h"
#include "writer/readahead.h"
#include "writer/source.h"
#include "tree/geometry.h"
#include "tree/shortname.h"
#include "testutil.h"
#include "threadcap.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

std::vector<uint8_t> bytesof(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST(Records, BpbFor64MB) {
    const Bpb bootsect = makebpb(makelayout(volumeshape(), 65536, 0));
    const std::vector<uint8_t> want = {
        'M', 'S', 'W', 'I', 'N', '4', '.', '1',  // BS_OEMName
        0x00, 0x02,                              // BPB_BytsPerSec 512
        0x02,                                    // BPB_SecPerClus
        0x80, 0x00,                              // BPB_RsvdSecCnt 128
        0x02,                                    // BPB_NumFATs
        0x00, 0x00, 0x00, 0x00,                  // BPB_RootEntCnt, BPB_TotSec16
        0xF8,                                    // BPB_Media
        0x00, 0x00,                              // BPB_FATSz16
        0x3F, 0x00, 0xFF, 0x00,                  // BPB_SecPerTrk 63, BPB_NumHeads 255
        0x80, 0x00, 0x00, 0x00,                  // BPB_HiddSec 128
        0x82, 0x04, 0x02, 0x00,                  // BPB_TotSec32 132226
        0x01, 0x02, 0x00, 0x00,                  // BPB_FATSz32 513
        0x00, 0x00, 0x00, 0x00,                  // BPB_ExtFlags, BPB_FSVer
        0x02, 0x00, 0x00, 0x00,                  // BPB_RootClus
        0x01, 0x00, 0x06, 0x00,                  // BPB_FSInfo, BPB_BkBootSec
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // BPB_Reserved
        0x80, 0x00, 0x29,                        // BS_DrvNum, BS_Reserved1, BS_BootSig
        0xEF, 0xBE, 0xAD, 0xDE,                  // BS_VolID
        'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' ',
        'F', 'A', 'T', '3', '2', ' ', ' ', ' ',
    };
    EXPECT_EQ(bytesof(&bootsect, sizeof bootsect), want);
}

TEST(Records, BpbForA144MFloppyAndABigFat16) {
    BuildSettings settings;
    settings.fatbits = 12;
    settings.nopartition = true;
    settings.volumebytes = 1440 * 1024;
    settings.clusterbytes = 512;
    settings.rootentries = 224;
    VolumeLayout shape;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(volumeshape(settings, shape));
    testing::internal::GetCapturedStdout();
    const Bpb16 floppy = makebpb16(fitlayout(shape, 0), "BOOTDISK   ", 0x12345678);
    const std::vector<uint8_t> want = {
        'M', 'S', 'W', 'I', 'N', '4', '.', '1',  // BS_OEMName
        0x00, 0x02,                              // BPB_BytsPerSec 512
        0x01,                                    // BPB_SecPerClus
        0x01, 0x00,                              // BPB_RsvdSecCnt: the boot sector file, one sector
        0x02,                                    // BPB_NumFATs
        0xE0, 0x00,                              // BPB_RootEntCnt 224
        0x40, 0x0B,                              // BPB_TotSec16 2880
        0xF0,                                    // BPB_Media: a 3.5" high-density floppy
        0x09, 0x00,                              // BPB_FATSz16 9
        0x12, 0x00, 0x02, 0x00,                  // BPB_SecPerTrk 18, BPB_NumHeads 2
        0x00, 0x00, 0x00, 0x00,                  // BPB_HiddSec 0
        0x00, 0x00, 0x00, 0x00,                  // BPB_TotSec32
        0x00, 0x00, 0x29,                        // BS_DrvNum: the first floppy drive
        0x78, 0x56, 0x34, 0x12,                  // BS_VolID
        'B', 'O', 'O', 'T', 'D', 'I', 'S', 'K', ' ', ' ', ' ',
        'F', 'A', 'T', '1', '2', ' ', ' ', ' ',
    };
    EXPECT_EQ(bytesof(&floppy, sizeof floppy), want);

    // 65,536 sectors and more: BPB_TotSec32 holds them, BPB_TotSec16 is 0
    settings.fatbits = 16;
    settings.nopartition = false;
    settings.volumebytes = 0;
    settings.clusterbytes = 4096;
    settings.rootentries = 0;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(volumeshape(settings, shape));
    testing::internal::GetCapturedStdout();
    const Bpb16 big = makebpb16(makelayout(shape, 20000, 0));
    EXPECT_EQ(big.BPB_TotSec16, 0);
    // the boot sector file's one reserved sector and one more, which puts the
    // data area at image sector 320, a multiple of its 4 KiB clusters
    EXPECT_EQ(big.BPB_RsvdSecCnt, 2);
    EXPECT_EQ(big.BPB_TotSec32, 2u + 2 * 79 + 32 + 8 * 20000);
    EXPECT_EQ(big.BPB_FATSz16, 79);  // 20,002 entries of 2 bytes
    EXPECT_EQ(big.BPB_HiddSec, 128u);
    EXPECT_EQ(big.BPB_RootEntCnt, 512);
    EXPECT_EQ(big.BS_DrvNum, 0x80);
    EXPECT_EQ(big.BPB_Media, 0xF8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.BS_FilSysType), 8), "FAT16   ");
}

// BPB_TotSec16 holds a count up to 65,535 sectors, its last one included;
// from 65,536 on BPB_TotSec32 does, and the other is 0.
TEST(Records, TotSec16HoldsUpTo65535Sectors) {
    BuildSettings settings;
    settings.fatbits = 16;
    settings.clusterbytes = 512;
    VolumeLayout shape;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(volumeshape(settings, shape));
    testing::internal::GetCapturedStdout();
    shape.dataalignsectors = 1;  // the data area where it falls, as without the shape's lines
    // 1 reserved sector, two FATs of 254 sectors, the root's 32, then the clusters
    for (const auto& [dataclus, sectors] : {std::pair<uint32_t, uint32_t>{64994, 65535}, {64995, 65536}}) {
        const VolumeLayout layout = makelayout(shape, dataclus, 0);
        ASSERT_EQ(layout.sectors, sectors);
        const Bpb16 bootsect = makebpb16(layout);
        EXPECT_EQ(bootsect.BPB_TotSec16, sectors <= 65535 ? sectors : 0u) << sectors;
        EXPECT_EQ(bootsect.BPB_TotSec32, sectors <= 65535 ? 0u : sectors) << sectors;
    }
}

TEST(Records, FsInfo) {
    const FsInfo fsi = makefsinfo();
    const auto bytes = bytesof(&fsi, sizeof fsi);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{0x52, 0x52, 0x61, 0x41}));
    const std::vector<uint8_t> tail = {0x72, 0x72, 0x41, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x55, 0xAA};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 484, bytes.end()), tail);
    EXPECT_TRUE(std::all_of(bytes.begin() + 4, bytes.begin() + 484, [](uint8_t b) { return b == 0; }));
}

TEST(Records, SetClusterSplitsHighAndLowHalves) {
    DirEnt entry{};
    entry.setcluster(0x10005);
    const auto bytes = bytesof(&entry, sizeof entry);
    EXPECT_EQ(bytes[20], 0x01);
    EXPECT_EQ(bytes[21], 0x00);
    EXPECT_EQ(bytes[26], 0x05);
    EXPECT_EQ(bytes[27], 0x00);
    EXPECT_EQ(entry.cluster(), 0x10005u);
}

// The progress line on a terminal of each width: the longest form that
// stops short of the last column, where a line would wrap on some
// terminals, and cut where none does; no width known, the whole line.
TEST(ProgressLine, FitsTheTerminalShortOfItsLastColumn) {
    const uint64_t mib = 1024 * 1024;
    const struct {
        unsigned columns;
        const char* line;
    } cases[] = {
        {0, "copied 812.0 of 2048.0 MiB, 20311 of 50000 files"},
        {80, "copied 812.0 of 2048.0 MiB, 20311 of 50000 files"},
        {49, "copied 812.0 of 2048.0 MiB, 20311 of 50000 files"},  // 48 columns
        {48, "812.0/2048.0 MiB, 20311/50000 files"},
        {36, "812.0/2048.0 MiB, 20311/50000 files"},  // 35 columns
        {35, "812.0/2048.0 MiB"},
        {17, "812.0/2048.0 MiB"},
        {10, "812.0/204"},
        {1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Progress::line(812 * mib, 2048 * mib, 20311, 50000, c.columns), c.line) << c.columns;
}

// Runs the cluster writer on a tree built from `specs` into an empty image.
class ClusterWriter : public ScratchDir {
protected:
    void build(std::vector<FileSpec> specs) {
        settings.files = FileSpecList();
        for (const FileSpec& filespec : specs)
            settings.files.push_back(filespec);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(buildtree(settings, tree));
        testing::internal::GetCapturedStdout();
    }
    // An empty image for a volume of `dataclus` clusters, and its FAT.
    void openimage(uint32_t dataclus, const VolumeLayout& shape = volumeshape()) {
        makefile("image", 0);
        imagefile = HostFile::openupdate("image");
        layout = makelayout(shape, dataclus, 0);
        firstdata = layout.firstdatasector;
        makefat(fat, layout);
    }
    // Places the tree's clusters in the FAT openimage made, and writes it.
    bool writetree() {
        placeclusters(fat, root, layout);
        return writedir(fat, root, layout, imagefile);
    }
    void write(std::vector<FileSpec> specs, uint32_t dataclus = 64) {
        build(std::move(specs));
        openimage(dataclus);
        ASSERT_TRUE(writetree());
        ASSERT_TRUE(writefats(fat, layout, imagefile));
        imagefile.close();
        image = readbytes("image");
    }
    uint64_t clusterpos(uint32_t c) const { return 512 * (firstdata + 2 * (c - 2)); }
    // The directory record `index` of the directory at cluster `c`.
    DirEnt record(uint32_t c, size_t index) const {
        DirEnt e;
        std::memcpy(&e, image.data() + clusterpos(c) + 32 * index, 32);
        return e;
    }
    uint32_t fatentry(uint32_t copy, uint32_t c) const {
        const uint8_t* p = image.data() + 512 * (256 + copy * layout.fatsz) + 4 * c;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

    BuildSettings settings;
    ImageTree tree;
    DirList& root = tree.root;
    std::vector<DirList*>& dirs = tree.dirs;
    HostFile imagefile;
    VolumeLayout layout = volumeshape();
    uint32_t firstdata = 0;
    Fat fat;
    std::vector<uint8_t> image;
};

TEST_F(ClusterWriter, AllocatesDepthFirstInListOrder) {
    makefile("a3000", 3000, 1);
    makefile("b500", 500, 2);
    makefile("c1", 1, 3);
    write({{"a3000", ""}, {"b500", "d"}, {"c1", ""}});

    EXPECT_EQ(fat.nextfree, 9u);
    const uint32_t want[] = {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF8, 4, 5, 0x0FFFFFF8, 0x0FFFFFF8, 0x0FFFFFF8, 0x0FFFFFF8, 0};
    for (uint32_t c = 0; c < 10; ++c) {
        EXPECT_EQ(fatentry(0, c), want[c]) << c;
        EXPECT_EQ(fatentry(1, c), want[c]) << c;
    }
    const size_t fatbytes = 512 * layout.fatsz;
    EXPECT_TRUE(std::equal(image.begin() + 512 * 256, image.begin() + 512 * 256 + fatbytes,
                           image.begin() + 512 * 256 + fatbytes));

    // the root: A at 3, the directory D at 6, C at 8, then zeros
    EXPECT_EQ(name11(record(2, 0).DIR_Name), "A3000      ");
    EXPECT_EQ(record(2, 0).cluster(), 3u);
    EXPECT_EQ(record(2, 0).DIR_FileSize, 3000u);
    EXPECT_EQ(name11(record(2, 1).DIR_Name), "D          ");
    EXPECT_EQ(record(2, 1).DIR_Attr, ATTR_DIRECTORY);
    EXPECT_EQ(record(2, 1).cluster(), 6u);
    EXPECT_EQ(record(2, 2).cluster(), 8u);
    EXPECT_EQ(record(2, 3).DIR_Name[0], 0);
    // D: "." and ".." (the root is 0), then B at 7
    EXPECT_EQ(name11(record(6, 0).DIR_Name), ".          ");
    EXPECT_EQ(record(6, 0).DIR_Attr, ATTR_DIRECTORY);
    EXPECT_EQ(record(6, 0).cluster(), 6u);
    EXPECT_EQ(name11(record(6, 1).DIR_Name), "..         ");
    EXPECT_EQ(record(6, 1).cluster(), 0u);
    EXPECT_EQ(name11(record(6, 2).DIR_Name), "B500       ");
    EXPECT_EQ(record(6, 2).cluster(), 7u);
    // file data where the clusters are
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + clusterpos(3), image.begin() + clusterpos(3) + 3000),
              readbytes("a3000"));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + clusterpos(7), image.begin() + clusterpos(7) + 500),
              readbytes("b500"));
    EXPECT_EQ(image[clusterpos(8)], readbytes("c1")[0]);
    // C's cluster ends the image, and its slack reads zero: written, where
    // the image read zero already, or not at all
    EXPECT_LE(image.size(), clusterpos(9));
    EXPECT_TRUE(std::all_of(image.begin() + clusterpos(8) + 1, image.end(), [](uint8_t b) { return b == 0; }));
}

// FAT12 and FAT16: the root in its own region after the FATs, the data
// area from cluster 2 after it, and the FAT packed: 12 bits an entry, two
// in three bytes, one of them across the first FAT sector's end.
TEST_F(ClusterWriter, Fat12And16PackTheirEntriesAndKeepTheRootApart) {
    makefile("big", 400 * 1024, 4);
    makefile("small", 10, 5);
    for (const uint8_t bits : {uint8_t{12}, uint8_t{16}}) {
        SCOPED_TRACE(bits);
        settings.fatbits = bits;
        VolumeLayout shape;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(volumeshape(settings, shape));
        testing::internal::GetCapturedStdout();
        tree.root.clear();
        tree.dirs.resize(1);
        build({{"big", ""}, {"small", "d"}});
        openimage(bits == 12 ? 1000 : 5000, shape);
        ASSERT_TRUE(writetree());
        ASSERT_TRUE(writefats(fat, layout, imagefile));
        imagefile.close();
        image = readbytes("image");

        const uint64_t fat0 = layout.fatpos(0);
        auto entry = [&](uint32_t copy, uint32_t c) -> uint32_t {
            const uint8_t* p = image.data() + fat0 + copy * layout.fatbytes();
            if (bits == 16)
                return p[2 * c] | p[2 * c + 1] << 8;
            const uint32_t pair = p[c + c / 2] | p[c + c / 2 + 1] << 8;
            return c % 2 == 0 ? pair & 0xFFF : pair >> 4;
        };
        // entries 0 to 5 packed by hand: the media byte and a clean volume,
        // then BIG's chain 3, 4, 5, 6; FAT12 packs each pair in three bytes
        const std::vector<uint8_t> packed = bits == 12
            ? std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0x05, 0x60, 0x00}
            : std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + fat0, image.begin() + fat0 + packed.size()), packed);
        const uint32_t eoc = bits == 12 ? 0xFF8 : 0xFFF8;
        // the media byte and a clean volume; BIG from 2 to 401, D at 402, SMALL at 403
        EXPECT_EQ(entry(0, 0), eoc);
        EXPECT_EQ(entry(0, 1), bits == 12 ? 0xFFFu : 0xFFFFu);
        for (uint32_t c = 2; c < 401; ++c)
            ASSERT_EQ(entry(0, c), c + 1) << c;
        EXPECT_EQ(entry(0, 401), eoc);
        EXPECT_EQ(entry(0, 402), eoc);
        EXPECT_EQ(entry(0, 403), eoc);
        EXPECT_EQ(entry(0, 404), 0u);
        if (bits == 12) {
            // entry 341 takes the high half of the first sector's last byte and the next sector's first
            EXPECT_EQ(image[fat0 + 511] >> 4, 342 & 0xF);
            EXPECT_EQ(image[fat0 + 512], 342 >> 4);
        }
        // both copies alike
        EXPECT_TRUE(std::equal(image.begin() + fat0, image.begin() + fat0 + layout.fatbytes(),
                               image.begin() + fat0 + layout.fatbytes()));
        // the root's records where the region is, BIG's data in cluster 2
        DirEnt first;
        std::memcpy(&first, image.data() + layout.rootdirpos(), sizeof first);
        EXPECT_EQ(name11(first.DIR_Name), "BIG        ");
        EXPECT_EQ(first.cluster(), 2u);
        EXPECT_EQ(layout.clusterpos(2), layout.rootdirpos() + 512 * 32);
        EXPECT_EQ(std::vector<uint8_t>(image.begin() + layout.clusterpos(2),
                                       image.begin() + layout.clusterpos(2) + 400 * 1024),
                  readbytes("big"));
        // D's ".." names the root as 0
        DirEnt dotdot;
        std::memcpy(&dotdot, image.data() + layout.clusterpos(402) + 32, sizeof dotdot);
        EXPECT_EQ(name11(dotdot.DIR_Name), "..         ");
        EXPECT_EQ(dotdot.cluster(), 0u);
    }
}

TEST_F(ClusterWriter, FileSizesAndClusterCounts) {
    makefile("z0", 0);
    makefile("o1", 1);
    makefile("k1024", 1024);
    makefile("k1025", 1025);
    write({{"z0", ""}, {"o1", ""}, {"k1024", ""}, {"k1025", ""}});
    EXPECT_EQ(record(2, 0).cluster(), 0u);  // an empty file takes no cluster
    EXPECT_EQ(record(2, 1).cluster(), 3u);
    EXPECT_EQ(record(2, 2).cluster(), 4u);
    EXPECT_EQ(record(2, 3).cluster(), 5u);
    EXPECT_EQ(fatentry(0, 5), 6u);
    EXPECT_EQ(fatentry(0, 6), 0x0FFFFFF8u);
    EXPECT_EQ(fat.nextfree, 7u);
}

TEST_F(ClusterWriter, DirectoriesRunOnIntoTheirNextCluster) {
    std::vector<FileSpec> specs;
    for (int i = 0; i < 33; ++i) {
        makefile("r" + std::to_string(i), 0);
        specs.push_back({"r" + std::to_string(i), ""});
    }
    for (int i = 0; i < 31; ++i) {
        makefile("s" + std::to_string(i), 0);
        specs.push_back({"s" + std::to_string(i), "sub"});
    }
    write(specs);
    // the root: 34 entries, two clusters; the 33rd entry opens the second
    EXPECT_EQ(fatentry(0, 2), 3u);
    EXPECT_EQ(fatentry(0, 3), 0x0FFFFFF8u);
    EXPECT_EQ(name11(record(2, 32).DIR_Name), "R32        ");
    EXPECT_EQ(name11(record(3, 0).DIR_Name), "R32        ");
    const DirEnt sub = record(2, 33);
    EXPECT_EQ(sub.cluster(), 4u);
    // the subdirectory: 31 entries after "." and "..", two clusters
    EXPECT_EQ(fatentry(0, 4), 5u);
    EXPECT_EQ(name11(record(5, 0).DIR_Name), "S30        ");
    EXPECT_EQ(record(5, 1).DIR_Name[0], 0);
    EXPECT_EQ(fat.nextfree, 6u);
}

TEST_F(ClusterWriter, AnEmptyRootTakesClusterTwo) {
    write({});
    EXPECT_EQ(fatentry(0, 2), 0x0FFFFFF8u);
    EXPECT_EQ(fat.nextfree, 3u);
    EXPECT_EQ(record(2, 0).DIR_Name[0], 0);
}

TEST_F(ClusterWriter, ASourceThatCannotBeOpenedFailsAfterItsLine) {
    TreeNode node;
    toshort(node.entry.DIR_Name, "gone");
    node.entry.DIR_FileSize = 10;
    node.source = "gone";  // never measured, and not there
    root.push_back(std::move(node));
    openimage(64);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writetree());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not open gone\n");
}

// A source removed after its size query, while the run holds it open:
// the bytes are still there, but the file measured is gone from its path,
// so that the image would not be of the files the definition names.
TEST_F(ClusterWriter, AFileRemovedAfterItsSizeWasTakenStopsTheCopy) {
    makefile("kept", 3000, 9);
    build({{"kept", ""}});
    ASSERT_TRUE(root.front().sourcefile && root.front().sourcefile->isopen());
    ASSERT_TRUE(waitpaststamp("kept"));
    std::filesystem::remove("kept");
    openimage(64);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writetree());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not read kept\n");
    imagefile.close();
    image = readbytes("image");
    EXPECT_TRUE(std::all_of(image.begin() + std::min<size_t>(image.size(), clusterpos(3)), image.end(),
                            [](uint8_t b) { return b == 0; }));
}

// A source is copied as it was measured, or the run fails: kept open since
// its size query or opened again, read ahead (small) or copied by the walk
// itself (large), and once more one file at a time, under the test seam.
// Each change comes once the clock has moved past the file's stamp, so that
// it gives the file a stamp of its own.
TEST_F(ClusterWriter, ASourceIsCopiedAsItWasMeasuredOrNotAtAll) {
    const char* const changes[] = {"none", "replaced", "grown", "shrunk", "rewritten at its size",
                                   "its time set back"};
    auto runcases = [&](bool& same) {
        for (const size_t size : {size_t{3000}, size_t{40000}}) {
            for (const std::string change : changes) {
                for (const bool keep : {true, false}) {
                    root.clear();
                    dirs.assign(1, &root);
                    makefile("src", size, 4);
                    const auto bytes = readbytes("src");
                    build({{"src", ""}});
                    if (!keep)
                        root.front().sourcefile.reset();  // as past the open-file budget
                    // under the seam nothing is kept
                    const bool kept = root.front().sourcefile && root.front().sourcefile->isopen();
                    same = same && kept == (keep && !hostfaultset());
                    const bool wantok = change == "none";
                    if (!waitpaststamp("src"))
                        return false;
                    if (change == "replaced") {
                        makefile("other", size, 5);
                        std::filesystem::rename("other", "src");
                    } else if (change == "grown" || change == "shrunk") {
                        std::filesystem::resize_file("src", change == "grown" ? size + 1 : size - 1);
                    } else if (change == "rewritten at its size") {
                        // in place, as dd conv=notrunc does: the size never changes
                        std::fstream out("src", std::ios::in | std::ios::out | std::ios::binary);
                        out.seekp(static_cast<std::streamoff>(size / 2));
                        out.put('\x5A');
                    } else if (change == "its time set back") {
                        const auto time = std::filesystem::last_write_time("src");
                        std::filesystem::last_write_time("src", time - std::chrono::hours(1));
                    }
                    openimage(64);
                    testing::internal::CaptureStdout();
                    const bool ok = writetree();
                    const std::string out = testing::internal::GetCapturedStdout();
                    imagefile.close();
                    image = readbytes("image");
                    const bool copied = image.size() >= clusterpos(3) + size &&
                                        std::equal(bytes.begin(), bytes.end(), image.begin() + clusterpos(3));
                    same = same && ok == wantok && out == (wantok ? "" : "could not read src\n") && copied == wantok;
                    EXPECT_EQ(ok, wantok) << change << " kept " << kept << " size " << size;
                    EXPECT_EQ(out, wantok ? "" : "could not read src\n") << change << " kept " << kept;
                    EXPECT_EQ(copied, wantok) << change << " kept " << kept << " size " << size;
                }
            }
        }
        return true;
    };
    bool same = true;
    ASSERT_TRUE(runcases(same)) << "the file system's clock stands still";
    EXPECT_TRUE(same);
    expectoneatatime([&] {
        bool sameonebyone = true;
        return runcases(sameonebyone) && sameonebyone;
    });
}

// More than the 4 MiB a copy call moves, and an odd tail: every byte must
// land at its own offset, whether the kernel copies or plain reads and
// writes do.
TEST_F(ClusterWriter, ALargeFileIsCopiedWhole) {
    constexpr size_t size = 2 * (4u << 20) + 12345;
    makefile("big", size, 6);
    const auto want = readbytes("big");
    auto copied = [&] {
        root.clear();
        dirs.assign(1, &root);
        write({{"big", ""}}, 16 * 1024);
        return image.size() >= clusterpos(3) + size &&
               std::equal(want.begin(), want.end(), image.begin() + clusterpos(3)) &&
               fatentry(0, 3 + size / 1024) == 0x0FFFFFF8u;
    };
    EXPECT_TRUE(copied());
    // and through a buffer, where the test seam turns the kernel's copy off
    expectoneatatime(copied);
}

// Small files are read ahead by a few threads; the image, the line printed
// and what is in the image when a file fails must be those of one file at a
// time, which is what the run does under the test seam. Enough files to go
// round the read-ahead's window and its ring, some too large for it, some
// kept open since their size query and some opened again.
TEST_F(ClusterWriter, ReadingAheadWritesWhatOneFileAtATimeWrites) {
    constexpr int count = 1500;
    auto name = [](int i) { return "f" + std::to_string(i); };
    struct Result {
        bool ok = false;
        std::string out;
        std::vector<uint8_t> image;
        bool operator==(const Result& o) const { return ok == o.ok && out == o.out && image == o.image; }
    };
    const struct {
        const char* change;
        int file;  // which file changes after its size was taken
        const char* line;
    } cases[] = {
        {"none", 0, ""},
        {"removed", 1001, "could not open f1001\n"},
        {"replaced", 777, "could not read f777\n"},
        {"shrunk", 1300, "could not read f1300\n"},
    };
    auto runcase = [&](const std::string& change, int file) {
        root.clear();
        dirs.assign(1, &root);
        std::vector<FileSpec> specs;
        for (int i = 0; i < count; ++i) {
            makefile(name(i), static_cast<size_t>(i) * 7919 % 17500, static_cast<uint8_t>(i));
            specs.push_back({name(i), "d" + std::to_string(i % 7)});
        }
        build(specs);
        for (TreeNode& dir : root)
            for (TreeNode& node : *dir.children)
                if (node.entry.DIR_Name[1] % 2)
                    node.sourcefile.reset();  // as past the open-file budget
        if (change == "removed") {
            std::filesystem::remove(name(file));
        } else if (change == "replaced") {
            makefile("other", static_cast<size_t>(file) * 7919 % 17500, 99);
            std::filesystem::rename("other", name(file));
        } else if (change == "shrunk") {
            std::filesystem::resize_file(name(file), static_cast<size_t>(file) * 7919 % 17500 - 1);
        }
        openimage(40000);
        Result result;
        testing::internal::CaptureStdout();
        result.ok = writetree();
        result.out = testing::internal::GetCapturedStdout();
        imagefile.close();
        result.image = readbytes("image");
        return result;
    };
    std::vector<Result> ahead;
    for (const auto& c : cases) {
        ahead.push_back(runcase(c.change, c.file));
        const Result& got = ahead.back();
        EXPECT_EQ(got.out, c.line) << c.change;
        EXPECT_EQ(got.ok, *c.line == '\0') << c.change;
    }
    // the files that reopen are the odd-named ones: those above must be
    for (int i : {1001, 777, 1300})
        ASSERT_EQ(name(i)[1] % 2, 1) << i;
    const Result& whole = ahead.front();
    for (int i : {0, 1, 2, 3, 1499}) {
        const auto want = readbytes(name(i));
        EXPECT_NE(std::search(whole.image.begin(), whole.image.end(), want.begin(), want.end()), whole.image.end())
            << name(i);
    }
    expectoneatatime([&] {
        bool same = true;
        for (size_t i = 0; i < std::size(cases); ++i)
            same = same && runcase(cases[i].change, cases[i].file) == ahead[i];
        return same;
    });
}

// The read-ahead keeps the walk's order of its own. Should the two ever
// drift apart, it hands over no bytes but those of the file asked for: the
// first file taken out of its order, and every file after it, is
// `notahead`, and the walk reads those itself. Here the walk swaps two
// files, when the read-ahead's oldest read is another file's. With threads,
// and once more one file at a time.
TEST_F(ClusterWriter, AReadAheadOutOfTheWalksOrderHandsOverOnlyTheFileAskedFor) {
    std::vector<FileSpec> specs;
    for (int i = 0; i < 300; ++i) {
        specs.push_back({"f" + std::to_string(i), ""});
        makefile(specs.back().file, static_cast<size_t>(i) * 97 % 9000 + 1, static_cast<uint8_t>(i));
    }
    auto drifted = [&] {
        root.clear();
        dirs.assign(1, &root);
        build(specs);
        std::vector<TreeNode*> order;
        for (TreeNode& node : root)
            order.push_back(&node);
        std::swap(order[10], order[11]);
        ReadAhead ahead(root, 16 * 1024);
        std::vector<ReadAhead::Outcome> outcomes;
        bool right = true;
        for (TreeNode* node : order) {
            const ReadAhead::Source source = ahead.take(*node);
            outcomes.push_back(source.outcome);
            if (source.outcome == ReadAhead::Outcome::ready) {
                const std::vector<uint8_t> want = readbytes(node->source);
                right = right && std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(source.bytes));
            }
        }
        std::vector<ReadAhead::Outcome> want(order.size(), ReadAhead::Outcome::notahead);
        std::fill(want.begin(), want.begin() + 10, ReadAhead::Outcome::ready);
        EXPECT_TRUE(right);
        EXPECT_TRUE(outcomes == want);
        return right && outcomes == want;
    };
    EXPECT_TRUE(drifted());
    expectoneatatime(drifted);
}

// The read-ahead's ring nearly full at a wrap: the next file does not fit
// in the ring's tail, so it goes to the ring's start, past a gap, and only
// once the files taken have freed room for the gap and the file. Here the
// first file frees one byte less than the next one needs: a room check that
// forgot the gap, or was a byte out, would read it over the oldest file
// still held. The seam makes
// the walk wait, before each file it takes, until every read queued has
// landed, so such a read always lands first.
TEST_F(ClusterWriter, TheReadAheadRingNeverReadsOverAFileNotTaken) {
    constexpr size_t first = 12000, full = 16 * 1024;  // the largest file read ahead
    std::vector<size_t> sizes{first};
    size_t used = first;
    while (used + full <= ReadAhead::ringbytes) {
        sizes.push_back(full);
        used += full;
    }
    const size_t tail = ReadAhead::ringbytes - used, next = first + 1;
    sizes.push_back(next);
    ASSERT_GT(next, tail);          // the next file goes past the wrap
    ASSERT_GT(next, first);         // one byte more than the first file frees
    ASSERT_LE(next, first + tail);  // but less than it frees and the gap
    // then more wraps, of all sizes
    for (size_t i = 1; i < 600; ++i)
        sizes.push_back(i * 7919 % (full + 1));
    std::vector<FileSpec> specs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        makefile("f" + std::to_string(i), sizes[i], static_cast<uint8_t>(i));
        specs.push_back({"f" + std::to_string(i), ""});
    }
    struct Settle {
        Settle() { aheadsettle = true; }
        ~Settle() { aheadsettle = false; }
    } settle;
    write(specs, 16000);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const DirEnt entry = record(2, i);
        ASSERT_EQ(entry.DIR_FileSize, sizes[i]) << i;
        const auto want = readbytes("f" + std::to_string(i));
        EXPECT_TRUE(sizes[i] == 0 || std::equal(want.begin(), want.end(), image.begin() + clusterpos(entry.cluster())))
            << "f" << i;
    }
}

#ifndef _WIN32
// Where no thread may start (a cap on the user's processes), the tree is
// measured and the files read one at a time: the same image, and nothing
// printed, as with threads.
TEST_F(ClusterWriter, WithoutThreadsTheSameImage) {
    std::vector<FileSpec> specs;
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "f" + std::to_string(i);
        makefile(name, static_cast<size_t>(i) * 7919 % 20000, static_cast<uint8_t>(i));
        specs.push_back({name, "d" + std::to_string(i % 5)});
    }
    auto runcase = [&] {
        root.clear();
        dirs.assign(1, &root);
        build(specs);
        openimage(40000);
        testing::internal::CaptureStdout();
        const bool ok = writetree() && writefats(fat, layout, imagefile);
        const std::string out = testing::internal::GetCapturedStdout();
        imagefile.close();
        image = readbytes("image");
        std::filesystem::remove("image");
        return ok && out.empty();
    };
    ASSERT_TRUE(runcase());
    const std::vector<uint8_t> threaded = image;
    // the other user writes its image here
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    EXPECT_EXIT(
        {
            const bool refused = capthreads();
            ::_exit(refused && runcase() && image == threaded && !HasFailure() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

// A file that fails halfway through the walk: the files before it are in
// the image, each at its clusters, and no other byte changed: in a new image
// the rest reads zero up to their end, and in place the old image's bytes
// stay everywhere else, the slack of the files written among them. Read
// ahead or, under the test seam, one file at a time.
TEST_F(ClusterWriter, AFailedFileLeavesTheFilesBeforeItAndNothingElse) {
    constexpr int count = 40, failing = 25;
    std::vector<FileSpec> specs;
    for (int i = 0; i < count; ++i) {
        specs.push_back({"f" + std::to_string(i), ""});
        makefile(specs.back().file, static_cast<size_t>(i) * 911 % 20000 + 1, static_cast<uint8_t>(i));
    }
    auto runcases = [&](bool& held) {
        for (const bool removed : {true, false}) {
            for (const bool inplace : {false, true}) {
                root.clear();
                dirs.assign(1, &root);
                        build(specs);
                const std::string victim = specs[failing].file;
                const auto saved = readbytes(victim);
                for (TreeNode& node : root)
                    if (node.source == victim)
                        node.sourcefile.reset();  // opened again, and found changed
                if (removed)
                    std::filesystem::remove(victim);
                else
                    std::filesystem::resize_file(victim, saved.size() - 1);
                openimage(4000);
                std::vector<uint8_t> want;
                if (inplace) {
                    imagefile.close();
                    makefile("image", clusterpos(2000), 77);
                    want = readbytes("image");
                    imagefile = HostFile::openupdate("image");
                }
                testing::internal::CaptureStdout();
                const bool ok = writetree();
                const std::string out = testing::internal::GetCapturedStdout();
                imagefile.close();
                image = readbytes("image");
                // restored for the next case
                makefile(victim, saved.size(), static_cast<uint8_t>(failing));
                EXPECT_EQ(out, (removed ? "could not open " : "could not read ") + victim + "\n");
                EXPECT_FALSE(ok);
                held = held && !ok &&
                       out == (removed ? "could not open " : "could not read ") + victim + "\n";
                for (const TreeNode& node : root) {
                    const std::string source = node.source;
                    if (source == victim)
                        break;
                    const auto bytes = readbytes(source);
                    const uint64_t at = clusterpos(node.entry.cluster());
                    // a new image ends with the last cluster written
                    const uint64_t end = inplace ? want.size() : at + layout.clustersfor(node.entry.DIR_FileSize) * 1024;
                    if (want.size() < end)
                        want.resize(end);
                    std::copy(bytes.begin(), bytes.end(), want.begin() + at);
                }
                held = held && image == want;
                EXPECT_TRUE(image == want) << "removed " << removed << " in place " << inplace;
            }
        }
    };
    bool held = true;
    runcases(held);
    EXPECT_TRUE(held);
    expectoneatatime([&] {
        bool onebyone = true;
        runcases(onebyone);
        return onebyone;
    });
}

#ifndef _WIN32
// A new sparse image whose FAT entries in use end exactly on a 4 KiB block
// boundary, a word before it and a word past it: each copy holds every
// chain and zeros after it, and its free part stays a hole from the block
// after the last entry in use on. The image is new, as with an MBR file,
// so that a host that cannot find holes counts the blocks written to it.
TEST_F(ClusterWriter, FatsWhoseUsedEntriesEndOnABlockBoundary) {
    constexpr uint64_t block = 4096;
    for (const uint32_t used : {1023u, 1024u, 1025u}) {
        SCOPED_TRACE(used);
        root.clear();
        dirs.assign(1, &root);
        // the root at cluster 2, then one file up to entry `used`
        makefile("big", (used - 3) * size_t{1024}, 3);
        build({{"big", ""}});
        openimage(4000);
        imagefile.close();
        std::filesystem::remove("image");
        imagefile = HostFile::createreplacement("image");
        ASSERT_TRUE(imagefile.isopen());
        ASSERT_TRUE(writetree());
        ASSERT_TRUE(writefats(fat, layout, imagefile));
        ASSERT_TRUE(imagefile.commit());
        ASSERT_TRUE(imagefile.close());
        image = readbytes("image");
        ASSERT_EQ(fat.nextfree, used);
        const uint64_t fatbytes = 512 * uint64_t{layout.fatsz};
        for (uint32_t copy = 0; copy < 2; ++copy) {
            const uint64_t pos = 512 * (256 + copy * uint64_t{layout.fatsz});
            if (used == 1024) {
                ASSERT_EQ((pos + 4 * used) % block, 0u);
            }
            EXPECT_EQ(fatentry(copy, 2), 0x0FFFFFF8u);
            for (uint32_t c = 3; c + 1 < used; ++c)
                ASSERT_EQ(fatentry(copy, c), c + 1) << c;
            EXPECT_EQ(fatentry(copy, used - 1), 0x0FFFFFF8u);
            EXPECT_TRUE(std::all_of(image.begin() + pos + 4 * used, image.begin() + pos + fatbytes,
                                    [](uint8_t b) { return b == 0; }));
            const int fd = ::open("image", O_RDONLY);
            ASSERT_GE(fd, 0);
            const uint64_t free = (pos + 4 * used + block - 1) / block * block;
            const off_t data = ::lseek(fd, static_cast<off_t>(free), SEEK_DATA);
            ::close(fd);
            EXPECT_GE(static_cast<uint64_t>(data), pos + fatbytes) << "copy " << copy;
        }
        const auto bytes = readbytes("big");
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin() + clusterpos(3)));
    }
}
#endif

TEST_F(ClusterWriter, ALargeFatStaysSparse) {
    makefile("x", 10);
    write({{"x", ""}}, 4000 * 1024);  // a FAT of 16 MB
    struct stat st;
    ASSERT_EQ(stat("image", &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    EXPECT_EQ(fatentry(1, 3), 0x0FFFFFF8u);
    EXPECT_EQ(fatentry(1, 4), 0u);
}

// A source is the file measured, not one at its path with its size and its
// stamps: where another file's identity is found, it has changed, whatever
// else matches (on Linux a rename moves the change time; elsewhere it may not).
class SourceCheck : public ScratchDir {};

TEST_F(SourceCheck, AnotherFileOfTheSameSizeAndStampsIsChanged) {
    makefile("a", 5000, 1);
    makefile("b", 5000, 2);
    FileState a;
    uint32_t size = 0;
    ASSERT_EQ(getfilesize("a", size, &a), SizeStatus::ok);
    const FileId b = getfileid("b");
    ASSERT_TRUE(b.exists);
    ASSERT_FALSE(b == a.id);
    for (const bool keep : {false, true}) {
        SourceMeasure measured{"a", a.id, a.size, a.stamp};
        HostFile source;
        std::unique_ptr<HostFile> none;
        EXPECT_EQ(opensource(measured, none, source), SourceStatus::ok) << keep;
        EXPECT_TRUE(readunchanged(measured, source));
        // a's path, size and stamps, b's identity
        measured.id = b;
        std::unique_ptr<HostFile> open = keep ? std::make_unique<HostFile>(HostFile::openread("a")) : nullptr;
        EXPECT_EQ(opensource(measured, open, source), SourceStatus::changed) << keep;
        EXPECT_FALSE(readunchanged(measured, source)) << keep;
    }
}

}  // namespace
