#include "tree/naming.h"

#include "tree/longname.h"
#include "testutil.h"

#include <algorithm>
#include <cstring>

namespace {

// Names `names` in turn into one directory through `naming`, as the tree
// builder does, and gives back each entry's 11-byte name ("!" for refused,
// "=" for taken).
std::vector<std::string> nameall(Naming& naming, const std::vector<std::string>& names) {
    DirList dir;
    std::vector<std::string> out;
    for (const std::string& name : names) {
        TreeNode node;
        TreeNode* found = nullptr;
        const char* why = nullptr;
        switch (naming.name(dir, name, node, found, why)) {
        case Naming::Result::refused:
            out.push_back("!");
            continue;
        case Naming::Result::taken:
            out.push_back("=");
            continue;
        case Naming::Result::ok:
            break;
        }
        dir.push_back(std::move(node));
        naming.add(dir, dir.back());
        out.push_back("");
    }
    // aliases may still move while later names come in
    size_t i = 0;
    for (const TreeNode& node : dir) {
        while (!out[i].empty())
            ++i;
        out[i++] = name11(node.entry.DIR_Name);
    }
    return out;
}

TEST(Naming, AliasesCountUpPastNine) {
    std::vector<std::string> names;
    std::vector<std::string> want;
    for (int n = 1; n <= 11; ++n) {
        names.push_back("longfilename" + std::to_string(n) + ".txt");
        want.push_back(n < 10 ? "LONGFI~" + std::to_string(n) + "TXT" : "LONGF~" + std::to_string(n) + "TXT");
    }
    EXPECT_EQ(nameall(*makelongnaming(), names), want);
}

TEST(Naming, LongNamesAndTheirAliases) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> want;
    } cases[] = {
        // a fitting name keeps its basis; a second one like it takes a tail
        {{"readme.txt", "ReadMe.TXT"}, {"README  TXT", "="}},
        {{"README.TXT", "readme.txt"}, {"README  TXT", "="}},
        {{"Kernel", "KERNEL"}, {"KERNEL     ", "="}},
        // the base ends at the first period, the extension follows the last
        {{"a.b.c", "a.b.c.d", "a.x.c"}, {"A~1     C  ", "A~1     D  ", "A~2     C  "}},
        // a plain 8.3 name takes back the alias a long name was given
        {{"long name.txt", "LONGNA~1.TXT"}, {"LONGNA~2TXT", "LONGNA~1TXT"}},
        {{"Grüße.txt", "grüsse.txt"}, {"GR__E~1 TXT", "GR_SSE~1TXT"}},
        {{"x", ".", "..", "", "a:b", "bad\xff"}, {"X          ", "!", "!", "!", "!", "!"}},
        // case is told apart through the whole plane's capitals: ґ Ґ, ǆ Ǆ, ａ Ａ;
        // ß and ẞ stay two names
        {{"\xD2\x91.txt", "\xD2\x90.TXT", "\xC7\x86", "\xC7\x84", "\xEF\xBD\x81", "\xEF\xBC\xA1",
          "\xC3\x9F", "\xE1\xBA\x9E"},
         {"_~1     TXT", "=", "_~1        ", "=", "_~2        ", "=", "_~3        ", "_~4        "}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameall(*makelongnaming(), c.names), c.want) << c.names[0] << " " << c.names[1];
}

// An alias never repeats an 8.3 name the directory holds: not when a long
// name's basis spells an alias already given, nor when a plain name takes
// an alias that had moved before.
TEST(Naming, AliasesThatMeetTakenNames) {
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> want;
    } cases[] = {
        {{"read me.txt", "readme~1.txt"}, {"README~1TXT", "README~2TXT"}},
        {{"readme~1.txt", "read me.txt"}, {"README~1TXT", "README~2TXT"}},
        {{"read me.txt", "README~1.TXT", "README~2.TXT"}, {"README~3TXT", "README~1TXT", "README~2TXT"}},
        {{"read me.txt", "README~1.TXT", "readme~2.txt"}, {"README~2TXT", "README~1TXT", "README~3TXT"}},
        {{"read me.txt", "read.me.txt", "README~1.TXT", "README~2.TXT", "README~3.TXT"},
         {"README~4TXT", "READ~1  TXT", "README~1TXT", "README~2TXT", "README~3TXT"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameall(*makelongnaming(), c.names), c.want) << c.names[0] << " " << c.names[1];
}

// The same over many orders of names that meet one another's aliases: in
// every directory each 8.3 name is there once.
TEST(Naming, EveryOrderGivesUniqueShortNames) {
    const std::vector<std::string> pool = {"read me.txt",  "Read Me.txt",  "readme~1.txt", "README~1.TXT",
                                           "README~2.TXT", "readme~2.txt", "README~3.TXT", "re ad me.txt",
                                           "README.TXT",   "readme.txt~",  "README~4.TXT", "read me~1.txt"};
    uint32_t seed = 1;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 8; ++i) {
            seed = seed * 1103515245u + 12345u;
            names.push_back(pool[(seed >> 16) % pool.size()]);
        }
        std::vector<std::string> got = nameall(*makelongnaming(), names);
        got.erase(std::remove_if(got.begin(), got.end(), [](const std::string& n) { return n == "=" || n == "!"; }),
                  got.end());
        std::vector<std::string> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << testing::PrintToString(names);
    }
}

// A directory filled to the FAT's limit drives a basis's tail no further
// than its records: one long name (three records) moved on by each of the
// plain names that fill the rest, every one of them its alias of the moment.
TEST(Naming, TailsOfAFullDirectoryStayBelowAMillion) {
    const auto alias = [](unsigned n) {
        const std::string tail = "~" + std::to_string(n);
        return std::string("LONGFILE").substr(0, 8 - tail.size()) + tail + "TXT";
    };
    std::vector<std::string> names{"longfilename.txt"};
    std::vector<std::string> want{alias(maxdirrecords - 2)};
    ASSERT_EQ(longentrycount(u"longfilename.txt"), 2u);
    for (unsigned n = 1; n <= maxdirrecords - 3; ++n) {
        std::string plain = alias(n);
        want.push_back(plain);
        names.push_back(plain.insert(8, "."));
    }
    const std::vector<std::string> got = nameall(*makelongnaming(), names);
    EXPECT_EQ(got.front(), "LO~65534TXT");
    EXPECT_EQ(got, want);
}

TEST(Naming, TheShortRuleComparesElevenBytes) {
    EXPECT_EQ(nameall(*makeshortnaming(), {"readme.txt", "README.TXT", "read.me.txt", ".git"}),
              (std::vector<std::string>{"README  TXT", "=", "READ    MET", "!"}));
    // the README's example: later dots are dropped, the extension cut at three
    EXPECT_EQ(nameall(*makeshortnaming(), {"archive.tar.gz", "archive.tar.bz2", "a.b.c", "a.b.d"}),
              (std::vector<std::string>{"ARCHIVE TAR", "=", "A       BC ", "A       BD "}));
}

TEST(Naming, LongEntriesCarryTheAliasChecksum) {
    auto naming = makelongnaming();
    DirList dir;
    TreeNode node;
    TreeNode* found = nullptr;
    const char* why = nullptr;
    ASSERT_EQ(naming->name(dir, "vmlinuz-6.1.0-amd64", node, found, why), Naming::Result::ok);
    EXPECT_EQ(name11(node.entry.DIR_Name), "VMLINU~10-A");
    const std::u16string name(node.longname());
    EXPECT_EQ(name, u"vmlinuz-6.1.0-amd64");
    ASSERT_EQ(longentrycount(name), 2u);
    LdirEnt records[2];
    makelongentries(name, shortchecksum(node.entry.DIR_Name), records);
    EXPECT_EQ(records[0].LDIR_Ord, 0x42);
    EXPECT_EQ(records[1].LDIR_Ord, 0x01);
    EXPECT_EQ(records[0].LDIR_Chksum, shortchecksum(node.entry.DIR_Name));
}

}  // namespace

namespace {

// One entry named `name` in `dir` through `naming`.
TreeNode& addnamed(Naming& naming, DirList& dir, const std::string& name) {
    TreeNode node;
    TreeNode* found = nullptr;
    const char* why = nullptr;
    EXPECT_EQ(naming.name(dir, name, node, found, why), Naming::Result::ok) << name;
    dir.push_back(std::move(node));
    naming.add(dir, dir.back());
    return dir.back();
}

TEST(Naming, FindNamesAnEntryAsAPutLineWouldAndChangesNothing) {
    {
        const auto naming = makeshortnaming();
        DirList dir;
        TreeNode& kernel = addnamed(*naming, dir, "kernel.bin");
        EXPECT_EQ(naming->find(dir, "KERNEL.BIN"), &kernel);
        EXPECT_EQ(naming->find(dir, "kernel.bin"), &kernel);
        EXPECT_EQ(naming->find(dir, "other.bin"), nullptr);
        EXPECT_EQ(naming->find(dir, ""), nullptr);
        DirList empty;
        EXPECT_EQ(naming->find(empty, "KERNEL.BIN"), nullptr);
    }
    const auto naming = makelongnaming();
    DirList dir;
    TreeNode& longer = addnamed(*naming, dir, "Long Name.txt");
    const std::string alias = name11(longer.entry.DIR_Name);
    EXPECT_EQ(alias, "LONGNA~1TXT");
    EXPECT_EQ(naming->find(dir, "long name.TXT"), &longer);
    // the alias names nothing, and looking it up leaves it where it is
    EXPECT_EQ(naming->find(dir, "LONGNA~1.TXT"), nullptr);
    EXPECT_EQ(name11(longer.entry.DIR_Name), alias);
    EXPECT_EQ(naming->find(dir, "bad\x01name"), nullptr);
}

}  // namespace
