#include "writer/diskparts.h"

#include "deffile/deffile.h"
#include "writer/disklayout.h"
#include "tree/geometry.h"
#include "writer/partitiontable.h"
#include "testutil.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

class DiskPartsTest : public ScratchDir {
protected:
    // A file of `size` bytes with data only at the given stretches
    // (offset, bytes), the rest holes.
    static void makesparse(const std::string& path, uint64_t size,
                           const std::vector<std::pair<uint64_t, uint64_t>>& data) {
        {
            std::ofstream create(path, std::ios::binary);
        }
        HostFile file = HostFile::openupdate(path);
        for (const auto& [at, n] : data) {
            const std::vector<uint8_t> bytes(n, static_cast<uint8_t>(0x11 + at / 4096));
            ASSERT_TRUE(file.writeat(at, bytes.data(), bytes.size()));
        }
        file.close();
        std::filesystem::resize_file(path, size);  // the rest a hole
    }

    // The definition's disk parts, measured, placed after a size 64 volume
    // at sector 2048, and checked.
    struct Disk {
        BuildSettings settings;
        DiskParts parts;
        VolumeLayout layout;
        std::unique_ptr<PartitionTable> table;
        std::string printed;
        bool ok = false;
    };
    static void plan(Disk& disk) {
        disk.settings.outfile = "image";
        disk.settings.haspartstart = true;
        disk.settings.partstart = 2048;
        testing::internal::CaptureStdout();
        disk.ok = measurediskparts(disk.settings, disk.parts);
        if (disk.ok) {
            disk.layout = volumeshape();
            disk.ok = shapedisk(disk.settings, disk.parts.partitionbytes(), disk.parts.rawend(disk.settings),
                                disk.layout);
        }
        if (disk.ok) {
            disk.table = makepartitiontable(disk.settings, disk.layout);
            disk.layout = makelayout(disk.layout, 65536, disk.table->trailingsectors());
            disk.ok = placepartitions(disk.settings, *disk.table, disk.layout) &&
                      checkdiskplaces(disk.settings, *disk.table, disk.layout, disk.parts);
        }
        disk.printed = testing::internal::GetCapturedStdout();
    }
    static void addpartition(Disk& disk, const std::string& path, uint64_t size = 0) {
        PartitionLine line;
        line.path = path;
        line.size = size;
        EXPECT_TRUE(parsepartitiontype("linux", line.mbrtype, line.hasgpttype, line.gpttype));
        line.typetext = "linux";
        disk.settings.partitions.push_back(line);
    }
    static void addraw(Disk& disk, const std::string& path, uint64_t offset) {
        disk.settings.raws.push_back(RawLine{path, offset, 9});
    }
    // The disk's parts written in place over an image of the bytes `old`,
    // with no line printed.
    static void writeover(const Disk& disk, const std::vector<uint8_t>& old) {
        {
            std::ofstream out("image", std::ios::binary);
            out.write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
        }
        HostFile image = HostFile::openupdate("image");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(writediskparts(disk.settings, disk.layout, disk.parts, image, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        image.close();
    }
    // The image's data stretches within [from, to).
    static std::vector<std::pair<uint64_t, uint64_t>> datain(HostFile& image, uint64_t from, uint64_t to) {
        std::vector<std::pair<uint64_t, uint64_t>> found;
        uint64_t begin = 0, end = 0;
        for (uint64_t at = from; at < to && image.nextdata(at, begin, end) && begin < to; at = end)
            found.emplace_back(begin, std::min(end, to));
        return found;
    }
};

// A blob may lie anywhere but over something else: the line names both.
TEST_F(DiskPartsTest, BlobsOverNothingElse) {
    makefile("blob", 3000);
    makefile("part", 5000);
    const uint64_t partition2 = 135168 * 512;
    const struct {
        bool gpt;
        uint64_t offset;
        const char* printed;  // "" where it fits
    } cases[] = {
        {false, 512, ""},
        {false, 511, "raw blob (bytes 511 to 3510) overlaps the mbr (bytes 0 to 511)\n"},
        {false, 2048 * 512 - 3000, ""},  // its last byte the volume's first one's neighbour
        {false, 2048 * 512 - 2999, "raw blob (bytes 1045577 to 1048576) overlaps the fat volume (bytes 1048576 to "
                                   "68748287)\n"},
        {false, partition2 + 5120, ""},  // past partition 2's last sector
        {false, partition2 + 5119,
         "raw blob (bytes 69211135 to 69214134) overlaps partition 2 part (bytes 69206016 to 69211135)\n"},
        {true, 17408, ""},
        {true, 17407, "raw blob (bytes 17407 to 20406) overlaps the gpt entries (bytes 1024 to 17407)\n"},
        {true, 1023, "raw blob (bytes 1023 to 4022) overlaps the gpt header (bytes 512 to 1023)\n"},
    };
    for (const auto& c : cases) {
        Disk disk;
        disk.settings.gpt = c.gpt;
        addpartition(disk, "part");
        addraw(disk, "blob", c.offset);
        plan(disk);
        EXPECT_EQ(disk.ok, *c.printed == '\0') << c.offset;
        EXPECT_EQ(disk.printed, c.printed) << c.offset;
    }
    // an empty file takes no byte, wherever it is
    makefile("none", 0);
    Disk disk;
    addraw(disk, "none", 0);
    plan(disk);
    EXPECT_TRUE(disk.ok) << disk.printed;
}

TEST_F(DiskPartsTest, SourcesAreMeasuredBeforeTheOutput) {
    makefile("empty", 0);
    makefile("image", 100);
    const struct {
        const char* path;
        const char* printed;
    } cases[] = {
        {"missing", "could not open missing\n"},
        {".", "could not open .\n"},
        {"empty", "error empty partition empty line 0\n"},
        {"image", "outfile is an input image\n"},
    };
    for (const auto& c : cases) {
        Disk disk;
        addpartition(disk, c.path);
        plan(disk);
        EXPECT_FALSE(disk.ok);
        EXPECT_EQ(disk.printed, c.printed);
    }
    // an empty partition has no source, and its size is its line's
    Disk disk;
    addpartition(disk, "", 3u << 20);
    plan(disk);
    ASSERT_TRUE(disk.ok);
    EXPECT_EQ(disk.layout.partitions.at(0).sectors, 6144u);
    EXPECT_EQ(disk.parts.files(), 0u);
}

// Written in place over old bytes, a partition reads as its source with
// zeros over the source's holes and after its end to the sector's; an
// empty one reads as zeros; a blob is its file; all else keeps its bytes.
TEST_F(DiskPartsTest, InPlaceEveryPartitionByteIsWritten) {
    makesparse("sparse", 3 * 4096 + 100, {{4096, 4096}});
    makefile("blob", 700, 3);
    Disk disk;
    addpartition(disk, "sparse");
    addpartition(disk, "", 8192);
    addraw(disk, "blob", 1000);
    plan(disk);
    ASSERT_TRUE(disk.ok) << disk.printed;
    const uint64_t p2 = disk.layout.partitions[0].firstsector * 512, p3 = disk.layout.partitions[1].firstsector * 512;
    const std::vector<uint8_t> old(disk.layout.imagebytes, 0xA5);
    writeover(disk, old);
    std::vector<uint8_t> want = old;
    const std::vector<uint8_t> source = readbytes("sparse");
    std::fill(want.begin() + p2, want.begin() + p2 + 3 * 4096 + 512, 0);  // to the end of its last sector
    std::copy(source.begin(), source.end(), want.begin() + p2);
    std::fill(want.begin() + p3, want.begin() + p3 + 8192, 0);
    const std::vector<uint8_t> blob = readbytes("blob");
    std::copy(blob.begin(), blob.end(), want.begin() + 1000);
    EXPECT_TRUE(readbytes("image") == want);
}

// In a new image the source's holes, the rest of its last sector and an
// empty partition stay holes; its data lands at its place.
TEST_F(DiskPartsTest, ANewImageKeepsTheSourcesHoles) {
    makesparse("sparse", 1u << 20, {{0, 4096}, {512 * 1024, 8192}});
    Disk disk;
    addpartition(disk, "sparse");
    addpartition(disk, "", 1u << 20);
    plan(disk);
    ASSERT_TRUE(disk.ok) << disk.printed;
    EXPECT_EQ(disk.parts.databytes(), 4096u + 8192);
    HostFile image = HostFile::createreplacement("image");
    ASSERT_TRUE(image.isopen());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(writediskparts(disk.settings, disk.layout, disk.parts, image, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const uint64_t p2 = disk.layout.partitions[0].firstsector * 512;
    const uint64_t end = disk.layout.partitions[1].firstsector * 512 + (1u << 20);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{p2, p2 + 4096}, {p2 + 512 * 1024, p2 + 512 * 1024 + 8192}};
    EXPECT_EQ(datain(image, p2, end), want);
    std::vector<uint8_t> bytes(8192);
    ASSERT_TRUE(image.readat(p2 + 512 * 1024, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, std::vector<uint8_t>(8192, 0x11 + 128));
}

// A partition's size beyond its file: the file, then zeros over the old
// bytes to the size's end; a size below the file is refused.
TEST_F(DiskPartsTest, APartitionLargerThanItsFile) {
    makefile("src", 10000, 4);
    Disk small;
    addpartition(small, "src", 8192);
    small.settings.partitions[0].sizetext = "8K";
    plan(small);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.printed, "error partition size 8K is smaller than its file's 10000 bytes line 0\n");

    Disk disk;
    addpartition(disk, "src", 64 * 1024);
    plan(disk);
    ASSERT_TRUE(disk.ok) << disk.printed;
    EXPECT_EQ(disk.layout.partitions.at(0).sectors, 128u);
    EXPECT_EQ(disk.parts.databytes(), 10000u);
    const uint64_t p2 = disk.layout.partitions[0].firstsector * 512;
    const std::vector<uint8_t> old(disk.layout.imagebytes + 4096, 0xA5);
    writeover(disk, old);
    std::vector<uint8_t> want = old;
    const std::vector<uint8_t> source = readbytes("src");
    std::fill(want.begin() + p2, want.begin() + p2 + 64 * 1024, 0);
    std::copy(source.begin(), source.end(), want.begin() + p2);
    EXPECT_TRUE(readbytes("image") == want);
}

// A source not as measured when it is copied stops the run.
TEST_F(DiskPartsTest, ASourceChangedAfterItsMeasureIsCouldNotRead) {
    const std::vector<std::pair<const char*, void (*)()>> changes = {
        {"grown", [] { std::ofstream("src", std::ios::app) << "more"; }},
        {"gone", [] { std::remove("src"); }},
    };
    for (const auto& [what, change] : changes) {
        makefile("src", 10000);
        Disk disk;
        addpartition(disk, "src");
        plan(disk);
        ASSERT_TRUE(disk.ok) << disk.printed;
        change();
        makefile("image", 0);
        HostFile image = HostFile::openupdate("image");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(writediskparts(disk.settings, disk.layout, disk.parts, image, nullptr)) << what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(what) == "gone" ? "could not open src\n" : "could not read src\n");
        image.close();
        EXPECT_EQ(readbytes("image").size(), 0u) << what;
    }
}

// Where the host cannot say where a source's data lies (a failed search
// under the seam, the portable backend), the rest of the file counts as
// data: no more than the file holds, which the progress line's total adds up.
TEST_F(DiskPartsTest, ASourcesDataBytesStopAtItsSize) {
    makesparse("sparse", 2 << 20, {{0, 4096}, {1 << 20, 4096}});
    makefile("whole", 10000);
    const struct {
        const char* path;
        unsigned long failedsearch;  // which search for data fails
        uint64_t databytes;
    } cases[] = {
        {"whole", 1, 10000},
        {"sparse", 1, 2 << 20},
        {"sparse", 2, 2 << 20},  // after the first stretch: the rest from there
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                HostFault fault;
                fault.op = HostOp::seek;
                fault.nth = c.failedsearch;
                sethostfault(fault);
                Disk disk;
                addpartition(disk, c.path);
                plan(disk);
                std::exit(disk.ok && disk.parts.databytes() == c.databytes ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.path << " " << c.failedsearch;
    }
}

}  // namespace
