#include "makerule/makerule.h"
#include "deffile/deffile.h"

#include "testutil.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(EscapeDepPath, EscapesWhatMakeAndNinjaReadSpecially) {
    const struct {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"boot/loader.sys", "boot/loader.sys"},
        {"my file", "my\\ file"},
        {"a\\ b", "a\\\\\\ b"},      // a backslash before a blank is doubled, then the blank's own
        {"a\\\\ b", "a\\\\\\\\\\ b"},  // so are two
        {"dir\\name", "dir\\name"},  // elsewhere a backslash stays one
        {"#1", "\\#1"},
        {"a\\#b", "a\\\\#b"},        // as gcc writes it: the backslash before '#' stays one
        {"$x$", "$$x$$"},
        {"c:x", "c\\:x"},
    };
    for (const auto& c : cases) {
        std::string escaped;
        EXPECT_TRUE(escapedeppath(c.path, escaped)) << c.path;
        EXPECT_EQ(escaped, c.escaped) << c.path;
    }
}

TEST(EscapeDepPath, RefusesWhatNoRuleCanName) {
    for (const std::string& path : {std::string(), std::string("line\nbreak"), std::string("cr\rhere"),
                                   std::string("ends\\"), std::string("nul\0x", 5)}) {
        std::string escaped;
        EXPECT_FALSE(escapedeppath(path, escaped)) << path;
    }
}

// Ninja ends a name at these, or keeps the backslash before them; every
// other byte it reads as written once escaped.
TEST(EscapeDepPath, RefusesWhatNinjaCannotRead) {
    const std::string cannot = std::string("\t\x01\x1B\x1F\x7F") + "\"&'*;<>?^`|";
    for (const char c : cannot) {
        std::string escaped;
        EXPECT_FALSE(escapedeppath(std::string("se") + c + "mi.txt", escaped)) << static_cast<int>(c);
    }
    for (int c = 0x20; c < 0x100; ++c) {
        std::string escaped;
        if (cannot.find(static_cast<char>(c)) == std::string::npos && c != 0x7F) {
            EXPECT_TRUE(escapedeppath(std::string("se") + static_cast<char>(c) + "mi.txt", escaped)) << c;
        }
    }
}

TEST(MakeDepRule, OneInputALineEachOnceInOrderThenAnEmptyRuleForEach) {
    std::string rule, unnamable;
    const std::vector<std::string_view> inputs = {"def file", "b.bin", "a.bin", "b.bin", "dir"};
    ASSERT_TRUE(makedeprule("out.img", inputs, rule, unnamable));
    EXPECT_EQ(rule, "out.img: \\\n  def\\ file \\\n  b.bin \\\n  a.bin \\\n  dir\n"
                    "\ndef\\ file:\n\nb.bin:\n\na.bin:\n\ndir:\n");
    ASSERT_TRUE(makedeprule("out.img", {}, rule, unnamable));
    EXPECT_EQ(rule, "out.img:\n");
}

TEST(MakeDepRule, NamesThePathItCannotHold) {
    std::string rule, unnamable;
    EXPECT_FALSE(makedeprule("out.img", {"a.bin", "bad\nname", "c.bin"}, rule, unnamable));
    EXPECT_EQ(unnamable, "bad\nname");
    EXPECT_FALSE(makedeprule("out\n.img", {"a.bin"}, rule, unnamable));
    EXPECT_EQ(unnamable, "out\n.img");
}

TEST(InputRecord, KeepsCopiesAndKeptTextInOrder) {
    InputRecord record;
    std::string path = "mbr.bin";
    record.note(path);
    path = "changed";  // the record kept its own copy
    const std::string kept = "kept.bin";
    record.notekept(kept);
    for (int i = 0; i < 1000; ++i)
        record.note("more");  // copies never move
    ASSERT_EQ(record.inputs().size(), 1002u);
    EXPECT_EQ(record.inputs()[0], "mbr.bin");
    EXPECT_EQ(record.inputs()[1].data(), kept.data());
    noteinput(nullptr, "nothing happens without a record");
}

class PrepareDepFile : public ScratchDir {
protected:
    // The names in the scratch directory with their bytes.
    static std::vector<std::pair<std::string, std::vector<uint8_t>>> state() {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            files.emplace_back(entry.path().filename().string(), readbytes(entry.path().string()));
        std::sort(files.begin(), files.end());
        return files;
    }
};

// A file written beside the image that is the image, an input or another
// such file under another name (a hard link, a symbolic link) is refused
// by the file's identity, before anything is written; one of its own goes
// in its place.
TEST_F(PrepareDepFile, RefusesTheImageTheInputsAndEachOtherByIdentity) {
    makefile("disk.img", 3000, 1);
    makefile("mbr.bin", 512, 2);
    makefile("disk.d", 20, 3);
    std::filesystem::create_hard_link("disk.img", "image-link");
    std::filesystem::create_hard_link("mbr.bin", "mbr-link");
    std::filesystem::create_hard_link("disk.d", "rule-link");
#ifndef _WIN32
    std::filesystem::create_symlink("disk.img", "image-symlink");
    std::filesystem::create_symlink("mbr.bin", "mbr-symlink");
    std::filesystem::create_symlink("disk.d", "rule-symlink");
#endif
    InputRecord record;
    BuildSettings settings;
    settings.outfile = "disk.img";
    settings.bootsector = "mbr.bin";
    notecontainerinputs(settings, record);
    const struct {
        const char* path;
        const char* printed;
    } cases[] = {
        {"disk.img", "map is the outfile disk.img\n"},
        {"image-link", "map is the outfile image-link\n"},
        {"mbr-link", "map is an input mbr-link\n"},
        {"disk.d", "map is the depfile disk.d\n"},
        {"rule-link", "map is the depfile rule-link\n"},
#ifndef _WIN32
        {"image-symlink", "map is the outfile image-symlink\n"},
        {"mbr-symlink", "map is an input mbr-symlink\n"},
        {"rule-symlink", "map is the depfile rule-symlink\n"},
#endif
    };
    for (const auto& c : cases) {
        const auto before = state();
        const std::vector<SideFile> files{{"depfile", "disk.d"}, {"map", c.path}};
        testing::internal::CaptureStdout();
        const bool accepted = checksidefile(files, 1, settings, record);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.path;
        EXPECT_FALSE(accepted) << c.path;
        EXPECT_EQ(state(), before) << c.path;
    }
    // a file not asked for is no other's rival
    EXPECT_TRUE(checksidefile({{"depfile", ""}, {"map", "disk.json"}}, 1, settings, record));
    EXPECT_TRUE(checksidefile({{"depfile", "disk.d"}}, 0, settings, record));
    HostFile depfile = createsidefile("disk.d");
    ASSERT_TRUE(depfile.isopen());
    ASSERT_TRUE(writedeprule(settings, record, depfile));
    ASSERT_TRUE(commitsidefile(depfile));
    const std::vector<uint8_t> rule = readbytes("disk.d");
    EXPECT_EQ(std::string(rule.begin(), rule.end()), "disk.img: \\\n  mbr.bin\n\nmbr.bin:\n");
}

}  // namespace
