#include "tree/tree.h"

#include "deffile/deffile.h"
#include "host/ahead.h"
#include "tree/geometry.h"
#include "testutil.h"

#include <algorithm>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

class TreeBuild : public ScratchDir {
protected:
    // Builds the tree for `specs`, capturing what it prints.
    bool build(std::vector<FileSpec> specs, const std::string& bootmgr = "") {
        settings.files = FileSpecList();
        for (const FileSpec& filespec : specs)
            settings.files.push_back(filespec);
        settings.bootmgr = bootmgr;
        testing::internal::CaptureStdout();
        bool ok = buildtree(settings, tree);
        printed = testing::internal::GetCapturedStdout();
        return ok;
    }
    static std::vector<std::string> names(const DirList& list) {
        std::vector<std::string> out;
        for (const TreeNode& node : list)
            out.push_back(name11(node.entry.DIR_Name));
        return out;
    }

    BuildSettings settings;
    ImageTree tree;
    DirList& root = tree.root;
    std::vector<DirList*>& dirs = tree.dirs;
    std::string printed;
};

TEST_F(TreeBuild, BootManagerComesFirstAndDirectoriesAreShared) {
    makefile("boot.sys", 1);
    makefile("a.bin", 1024);
    makefile("b.bin", 1025);
    makefile("c.bin", 0);
    ASSERT_TRUE(build({{"a.bin", "x"}, {"b.bin", ""}, {"c.bin", "x"}}, "boot.sys")) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(names(root), (std::vector<std::string>{"BOOT    SYS", "X          ", "B       BIN"}));
    auto it = root.begin();
    EXPECT_STREQ(it->source, "boot.sys");
    EXPECT_EQ(it->entry.DIR_Attr, 0);
    EXPECT_EQ(it->entry.DIR_FileSize, 1u);
    ++it;
    EXPECT_EQ(it->entry.DIR_Attr, ATTR_DIRECTORY);
    EXPECT_EQ(it->entry.DIR_FileSize, 0u);
    EXPECT_STREQ(it->source, "x");
    EXPECT_EQ(names(*it->children), (std::vector<std::string>{"A       BIN", "C       BIN"}));
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], &root);
    EXPECT_EQ(dirs[1], it->children.get());
    EXPECT_EQ(std::next(it)->entry.DIR_FileSize, 1025u);
    EXPECT_EQ(settings.files.size(), 3u);  // the definition stays as it was read
    // 1 + 1 + 2 + 0 clusters for the files, the boot manager among them,
    // and one for each directory
    testing::internal::CaptureStdout();
    VolumeLayout layout = volumeshape();
    ASSERT_TRUE(sizevolume(settings, dirs, 0, layout));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mintotalclus = 0x6\ndataclus = 0xFFF5\n");
}

// The root's first entries: the boot manager's, the label's, then the
// lines' in their order. No name lookup meets the label's: neither a file
// of its name nor an attrib line finds it.
TEST_F(TreeBuild, TheBootManagerThenTheLabelThenTheLines) {
    makefile("boot.sys", 1);
    makefile("a.bin", 1);
    makefile("MYDISK", 1);
    settings.label = "MYDISK     ";
    ASSERT_TRUE(build({{"a.bin", ""}}, "boot.sys")) << printed;
    EXPECT_EQ(names(root), (std::vector<std::string>{"BOOT    SYS", "MYDISK     ", "A       BIN"}));
    EXPECT_EQ(std::next(root.begin())->entry.DIR_Attr, ATTR_VOLUME_ID);

    root.clear();
    dirs.assign(1, &root);
    ASSERT_TRUE(build({{"MYDISK", ""}, {"a.bin", "d"}})) << printed;
    EXPECT_EQ(names(root), (std::vector<std::string>{"MYDISK     ", "MYDISK     ", "D          "}));
    EXPECT_EQ(root.front().entry.DIR_Attr, ATTR_VOLUME_ID);
    EXPECT_EQ(std::next(root.begin())->entry.DIR_Attr, 0);

    root.clear();
    dirs.assign(1, &root);
    settings.attribs = {AttribLine{"MYDISK", ATTR_HIDDEN, 4}};
    EXPECT_FALSE(build({{"a.bin", ""}}));
    EXPECT_EQ(printed, "error attrib without an entry MYDISK line 4\n");
}

// A tree line's entries in the byte order of their names, however the host
// lists them, each subdirectory's contents where its entry stands.
TEST_F(TreeBuild, ATreeLinesEntriesComeInTheByteOrderOfTheirNames) {
    settings.longnames = true;
    std::filesystem::create_directories("t/sub");
    for (const char* name : {"b", "sub/z", "a", "C", "_x", "\xc3\xa9.txt", "A~1", "sub/Y"})
        makefile(std::string("t/") + name, 1);
    ASSERT_TRUE(build({{"t", "", FileSpec::Kind::tree}})) << printed;
    std::vector<std::string> sources;
    std::vector<const DirList*> pending{&root};
    while (!pending.empty()) {
        const DirList* list = pending.back();
        pending.pop_back();
        for (auto at = list->rbegin(); at != list->rend(); ++at)
            if (at->children)
                pending.push_back(at->children.get());
        for (const TreeNode& node : *list)
            sources.push_back(node.source);
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"t/A~1", "t/C", "t/_x", "t/a", "t/b", "sub", "t/\xc3\xa9.txt",
                                                 "t/sub/Y", "t/sub/z"}));
}

TEST_F(TreeBuild, DestinationsThatMeetInOneDirectory) {
    for (const char* f : {"f1", "f2", "f3", "f4", "f5", "f6", "f7"})
        makefile(f, 10);
    ASSERT_TRUE(build({{"f1", "boot"},
                       {"f2", "boot/"},
                       {"f3", "boot\\"},
                       {"f4", "Boot"},
                       {"f5", "verylongdir1"},
                       {"f6", "verylongdir2"},
                       {"f7", "boot.d"}}))
        << printed;
    EXPECT_EQ(names(root), (std::vector<std::string>{"BOOT       ", "VERYLONG   ", "BOOT    D  "}));
    EXPECT_EQ(root.front().children->size(), 4u);
    EXPECT_STREQ(root.front().source, "boot");  // the component that made it
    EXPECT_EQ(std::next(root.begin())->children->size(), 2u);
    EXPECT_EQ(dirs.size(), 4u);
}

TEST_F(TreeBuild, NestedDestinationsAreRegisteredOnce) {
    makefile("one", 1);
    makefile("two", 1);
    ASSERT_TRUE(build({{"one", "a\\b/c"}, {"two", "a/b/c/"}})) << printed;
    ASSERT_EQ(dirs.size(), 4u);
    const TreeNode& a = root.front();
    const TreeNode& b = a.children->front();
    const TreeNode& c = b.children->front();
    EXPECT_EQ(name11(c.entry.DIR_Name), "C          ");
    EXPECT_EQ(dirs[1], a.children.get());
    EXPECT_EQ(dirs[2], b.children.get());
    EXPECT_EQ(dirs[3], c.children.get());
    EXPECT_EQ(names(*c.children), (std::vector<std::string>{"ONE        ", "TWO        "}));
}

TEST_F(TreeBuild, FileNamesComeFromTheWholeSourcePath) {
    std::filesystem::create_directory("img");
    makefile("img/ipl.bin", 5);
    ASSERT_TRUE(build({{"img/ipl.bin", ""}})) << printed;
    EXPECT_EQ(names(root), (std::vector<std::string>{"IMGIPL  BIN"}));
    EXPECT_STREQ(root.front().source, "img/ipl.bin");
    EXPECT_TRUE(root.front().sourceid == getfileid("img/ipl.bin"));  // the file measured
}

TEST_F(TreeBuild, RefusedNamesEndTheRun) {
    makefile("ok.bin", 1);
    const struct {
        FileSpec filespec;
        const char* printed;
    } cases[] = {
        {{"ok.bin", "/boot"}, "toshort failed ok.bin\n"},
        {{"ok.bin", "a//b"}, "toshort failed ok.bin\n"},
        {{"ok.bin", "/"}, "toshort failed ok.bin\n"},
        {{"ok.bin", "\\"}, "toshort failed ok.bin\n"},
        {{"ok.bin", "a/./b"}, "toshort failed ok.bin\n"},
        {{"ok.bin", ".."}, "toshort failed ok.bin\n"},
        {{"../ipl.bin", ""}, "toshort failed ../ipl.bin\n"},
        {{"missing.bin", "x"}, "could not open missing.bin\n"},
        {{"img", ""}, "could not open img\n"},  // a directory is no file to place
    };
    std::filesystem::create_directory("img");
    for (const auto& c : cases) {
        root.clear();
        dirs.assign(1, &root);
        EXPECT_FALSE(build({{"ok.bin", ""}, c.filespec, {"never", ""}})) << c.filespec.dir;
        EXPECT_EQ(printed, c.printed) << c.filespec.file << " " << c.filespec.dir;
    }
}

TEST_F(TreeBuild, NameClashesEndTheRun) {
    for (const char* f : {"kernel.bin", "KERNEL.BIN", "boot", "x"})
        makefile(f, 1);
    const struct {
        std::vector<FileSpec> specs;
        const char* printed;
    } cases[] = {
        {{{"kernel.bin", "sys"}, {"KERNEL.BIN", "SYS"}}, "name clash KERNEL.BIN\n"},  // two files
        {{{"x", "boot"}, {"boot", ""}}, "name clash boot\n"},                        // file over a directory
        {{{"boot", ""}, {"x", "boot"}}, "name clash x\n"},                           // directory over a file
    };
    for (const auto& c : cases) {
        root.clear();
        dirs.assign(1, &root);
        EXPECT_FALSE(build(c.specs));
        EXPECT_EQ(printed, c.printed);
    }
}

// An attrib line names an entry as a put line does: `/` or `\` between
// the components, a leading one for the root, letters of either case.
TEST_F(TreeBuild, AttribNamesAnEntryAsAPutLineDoes) {
    makefile("a.txt", 10);
    const struct {
        const char* put;
        const char* file;  // the attrib lines' names of the file
        const char* dir;   // and of its directory
    } cases[] = {
        {"/sys/a.txt", "/sys/a.txt", "/sys"},
        {"/sys/a.txt", "sys/a.txt", "sys"},
        {"sys/a.txt", "/sys/a.txt", "/sys"},
        {"sys\\a.txt", "\\SYS\\A.TXT", "\\SYS"},
        {"\\sys\\a.txt", "/Sys/A.txt", "/Sys"},
    };
    for (const auto& c : cases) {
        root.clear();
        dirs.assign(1, &root);
        settings.attribs = {{c.file, ATTR_READ_ONLY | ATTR_HIDDEN, 2}, {c.dir, ATTR_SYSTEM, 3}};
        ASSERT_TRUE(build({{"a.txt", c.put, FileSpec::Kind::put}})) << c.put << " " << c.file << ": " << printed;
        EXPECT_EQ(printed, "") << c.file;
        ASSERT_EQ(names(root), std::vector<std::string>{"SYS        "});
        const TreeNode& sys = root.front();
        EXPECT_EQ(sys.entry.DIR_Attr, ATTR_DIRECTORY | ATTR_SYSTEM) << c.dir;
        ASSERT_EQ(names(*sys.children), std::vector<std::string>{"A       TXT"});
        EXPECT_EQ(sys.children->front().entry.DIR_Attr, ATTR_READ_ONLY | ATTR_HIDDEN) << c.file;
    }
    // the root has no entry, by any name
    for (const char* rootname : {"/", "\\", ""}) {
        root.clear();
        dirs.assign(1, &root);
        settings.attribs = {{rootname, ATTR_HIDDEN, 2}};
        EXPECT_FALSE(build({{"a.txt", "/sys/a.txt", FileSpec::Kind::put}})) << rootname;
        EXPECT_EQ(printed, "error attrib without an entry " + std::string(rootname) + " line 2\n");
    }
}

TEST_F(TreeBuild, FilesUpTo4GiBLessOneByte) {
    const struct {
        uint64_t size;
        bool ok;
        const char* printed;
    } cases[] = {
        {UINT32_MAX, true, ""},
        {UINT64_C(1) << 32, false, "file too large big\n"},
    };
    for (const auto& c : cases) {
        root.clear();
        dirs.assign(1, &root);
        makefile("big", 0);
        std::filesystem::resize_file("big", c.size);  // sparse
        EXPECT_EQ(build({{"big", ""}}), c.ok) << c.size;
        EXPECT_EQ(printed, c.printed) << c.size;
        if (c.ok) {
            EXPECT_EQ(root.front().entry.DIR_FileSize, UINT32_MAX);
        }
    }
}

TEST_F(TreeBuild, TheLargestImageBelow4GiB) {
    // 4,161,662 data clusters: two FATs of 32,513 sectors and an image
    // 1,023 bytes short of 4 GiB; one cluster more reaches past it
    const struct {
        uint64_t filebytes;  // with the root's one cluster
        uint32_t mb;
        bool ok;
        const char* printed;
    } cases[] = {
        {4161661 * UINT64_C(1024), 0, true, "mintotalclus = 0x3F807E\ndataclus = 0x3F807E\n"},
        {4161661 * UINT64_C(1024) + 1, 0, false, "mintotalclus = 0x3F807F\ndataclus = 0x3F807F\nimage too large\n"},
        // the largest size line that fits, and the next
        {0, 4064, true, "mintotalclus = 0x1\ndataclus = 0x3F8000\n"},
        {0, 4065, false, "mintotalclus = 0x1\ndataclus = 0x3F8400\nimage too large\n"},
    };
    for (const auto& c : cases) {
        root.clear();
        dirs.assign(1, &root);
        settings = BuildSettings();
        settings.sizemb = c.mb;
        makefile("big", 0);
        std::filesystem::resize_file("big", c.filebytes);
        ASSERT_TRUE(build({{"big", ""}})) << printed;
        testing::internal::CaptureStdout();
        VolumeLayout layout = volumeshape();
        EXPECT_EQ(sizevolume(settings, dirs, 0, layout), c.ok) << c.filebytes << " " << c.mb;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        if (c.ok && c.mb == 0) {
            EXPECT_EQ(layout.fatsz, 32513u);
            EXPECT_EQ(layout.imagebytes, UINT64_C(4294966272));
        }
    }
}

TEST_F(TreeBuild, LargeDirectoriesKeepTheirOrder) {
    std::vector<FileSpec> specs;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "f" + std::to_string(i);
        makefile(name, 0);
        specs.push_back({name, "big"});
    }
    ASSERT_TRUE(build(specs)) << printed;
    const DirList& big = *root.front().children;
    ASSERT_EQ(big.size(), 3000u);
    EXPECT_EQ(name11(big.back().entry.DIR_Name), "F2999      ");
}

// The line of a directory past the FAT's limit names its image path, found
// past the directories before it; "." and ".." count.
TEST_F(TreeBuild, ADirectoryPastTheLimitIsNamed) {
    makefile("e", 0);
    std::vector<FileSpec> specs{{"e", "x/y/z", FileSpec::Kind::put}, {"e", "a/q", FileSpec::Kind::put}};
    for (uint32_t i = 0; i < maxdirrecords - 2; ++i)
        specs.push_back({"e", "a/Boot/c/F" + std::to_string(i), FileSpec::Kind::put});
    ASSERT_TRUE(build(specs)) << printed;
    specs.push_back({"e", "A/BOOT/C/G", FileSpec::Kind::put});
    root.clear();
    dirs.resize(1);
    EXPECT_FALSE(build(specs));
    EXPECT_EQ(printed, "directory too large /a/Boot/c\n");
}

// Files are measured ahead by a few threads; what the build prints, where
// it stops and the tree it builds must be those of one file at a time, which
// is what it does under the test seam. More lines and more directory
// entries than the measuring window, a tree line among the file lines, and
// a subdirectory between a directory's files.
TEST_F(TreeBuild, MeasuringAheadBuildsWhatOneFileAtATimeBuilds) {
    std::filesystem::create_directories("t/m");
    std::vector<FileSpec> lines;
    for (int i = 0; i < 700; ++i) {
        const std::string name = "l" + std::to_string(i);
        makefile(name, static_cast<size_t>(i) % 50);
        lines.push_back({name, "d" + std::to_string(i % 3)});
        if (i == 350)
            lines.push_back({"t", "tree", FileSpec::Kind::tree});
    }
    for (int i = 0; i < 300; ++i) {
        makefile("t/a" + std::to_string(i), static_cast<size_t>(i) % 40);
        makefile("t/m/f" + std::to_string(i), 1);
        makefile("t/z" + std::to_string(i), 2);
    }
    const struct {
        const char* change;
        const char* line;
    } cases[] = {
        {"none", ""},
        {"line missing", "could not open gone\n"},             // past the tree line
        {"line missing, then a clash", "could not open l90.gone\n"},  // the first failure ends the build
        {"tree file too large", "file too large t/m/f299\n"},
    };
    auto runcase = [&](const std::string& change) {
        root.clear();
        dirs.assign(1, &root);
        settings = BuildSettings();
        std::vector<FileSpec> specs = lines;
        if (change == "line missing")
            specs[401].file = "gone";  // l400, after the tree line
        if (change == "line missing, then a clash") {
            specs[90].file = "l90.gone";
            specs[95] = specs[94];
        }
        if (change == "tree file too large")
            std::filesystem::resize_file("t/m/f299", UINT64_C(1) << 32);
        const bool ok = build(specs);
        if (change == "tree file too large")
            std::filesystem::resize_file("t/m/f299", 1);
        std::string outcome = std::to_string(ok) + " " + printed;
        std::vector<const DirList*> pending{&root};
        while (!pending.empty()) {
            const DirList* list = pending.back();
            pending.pop_back();
            for (const TreeNode& node : *list) {
                outcome += name11(node.entry.DIR_Name) + " " + node.source + " " +
                           std::to_string(node.entry.DIR_FileSize) + " " + std::to_string(node.sourceid.inode) + "\n";
                if (node.children)
                    pending.push_back(node.children.get());
            }
        }
        return outcome;
    };
    std::vector<std::string> ahead;
    for (const auto& c : cases) {
        ahead.push_back(runcase(c.change));
        EXPECT_EQ(printed, c.line) << c.change;
    }
    EXPECT_NE(ahead.front().find("F299        t/m/f299 1 "), std::string::npos);
    EXPECT_EQ(std::count(ahead.front().begin(), ahead.front().end(), '\n'), 700 + 900 + 3 + 1 + 1);  // and the directories
    // within the open-file budget every file stays open for its copy
    size_t open = 0;
    for (TreeNode& dir : root)
        for (TreeNode& node : *dir.children)
            open += node.sourcefile && node.sourcefile->isopen();
    EXPECT_GT(open, 0u);
    expectoneatatime([&] {
        bool same = true;
        for (size_t i = 0; i < std::size(cases); ++i)
            same = same && runcase(cases[i].change) == ahead[i];
        return same;
    });
}

#ifndef _WIN32
// More files than the open-file budget, at a low limit: the first files
// measured, a budget's worth, stay open, through the lines and into a tree
// line; the rest are opened again for their copy. The files queued to stay
// open count against the budget too, or the measures ahead of the builder
// (a window of 256, all made before the builder takes the oldest here)
// would run out of descriptors.
TEST_F(TreeBuild, OnlyTheBudgetsWorthOfFilesStaysOpen) {
    std::filesystem::create_directories("t");
    std::vector<FileSpec> lines;
    std::vector<std::string> order;  // in the order they are measured
    for (int i = 0; i < 600; ++i) {
        lines.push_back({"l" + std::to_string(i), "d" + std::to_string(i % 3)});
        makefile(lines.back().file, 1);
        if (i == 2) {
            lines.push_back({"t", "tree", FileSpec::Kind::tree});
            std::vector<std::string> names;
            for (int j = 0; j < 300; ++j) {
                names.push_back("a" + std::to_string(j));
                makefile("t/" + names.back(), 2);
            }
            std::sort(names.begin(), names.end());
            order.push_back(lines[lines.size() - 2].file);
            for (const std::string& name : names)
                order.push_back("t/" + name);
            continue;
        }
        order.push_back(lines.back().file);
    }
    EXPECT_EXIT(
        {
            (void)keepopenbudget();  // the one raise of the limit comes first
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 256 + 4;
            setrlimit(RLIMIT_NOFILE, &limit);
            const size_t budget = keepopenbudget();
            aheadsettle = true;  // each measure queued is made before the oldest is taken
            const bool threads = freedescriptors(64) == 64;  // files are measured ahead
            const bool built = build(lines);
            std::set<std::string> kept;
            std::vector<const DirList*> pending{&root};
            while (!pending.empty()) {
                const DirList* list = pending.back();
                pending.pop_back();
                for (const TreeNode& node : *list) {
                    if (node.children)
                        pending.push_back(node.children.get());
                    else if (node.sourcefile && node.sourcefile->isopen())
                        kept.insert(node.source);
                }
            }
            const std::set<std::string> first(order.begin(), order.begin() + 4);
            std::exit(budget == 4 && threads && built && printed.empty() && kept == first ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

TEST_F(TreeBuild, AVeryDeepTreeIsBuiltAndTornDown) {
    makefile("leaf", 1);
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "d/";
    // a put line's path of the same depth, written with the other separator,
    // leads down the same directories
    std::string backslashed = deep;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    ASSERT_TRUE(build({{"leaf", deep}, {"leaf", backslashed + "other", FileSpec::Kind::put}})) << printed;
    EXPECT_EQ(dirs.size(), 200001u);
    const DirList* bottom = &root;
    for (int i = 0; i < 200000 && bottom->size() == 1; ++i)
        bottom = bottom->front().children.get();
    EXPECT_EQ(names(*bottom), (std::vector<std::string>{"LEAF       ", "OTHER      "}));
}

}  // namespace
