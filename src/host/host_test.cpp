// The host layer's promises, on whichever backend it is built with: paths,
// identities, listings, replacements, holes, locks and copies.
#include "host/host.h"
#include "host/ahead.h"
#include "host/host_internal.h"
#include "stampwait.h"
#include "threadcap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// A fresh directory of its own, made the current one for the test.
class HostDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = fs::temp_directory_path() / ("mkfatimg-host-" + test + "-" +
                                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }

    // Paths in the tests are UTF-8, as in a definition file.
    static fs::path native(const std::string& utf8) { return fs::u8path(utf8); }
    static void makefile(const std::string& path, const std::string& bytes) {
        std::ofstream out(native(path), std::ios::binary);
        out << bytes;
    }
    static std::string readfile(const std::string& path) {
        std::ifstream in(native(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::vector<std::string> names() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("."))
            found.push_back(entry.path().filename().u8string());
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::string pattern(size_t n, unsigned seed) {
        std::string bytes(n, '\0');
        uint32_t state = seed * 2654435761u + 1;
        for (char& c : bytes) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        return bytes;
    }

    fs::path old_;
    fs::path dir_;
};

TEST(HostPaths, BasenameAndJoin) {
    struct Case {
        const char* path;
        const char* base;
    };
    std::vector<Case> cases = {{"kernel.bin", "kernel.bin"}, {"boot/sys/ldr.sys", "ldr.sys"}, {"dir/", ""},
                               {"/abs/x", "x"}};
#ifdef _WIN32
    cases.insert(cases.end(), {{"C:\\boot\\ldr.sys", "ldr.sys"}, {"a/b\\c", "c"}, {"C:name", "name"}});
#endif
    for (const Case& c : cases)
        EXPECT_EQ(hostbasename(c.path), c.base) << c.path;
    EXPECT_EQ(hostjoin("", "x"), "x");
    EXPECT_EQ(hostjoin("src", "x"), "src/x");
    EXPECT_EQ(hostjoin("src/", "x"), "src/x");
    EXPECT_EQ(hostbasename(hostjoin("a/b", "c.txt")), "c.txt");
#ifdef _WIN32
    EXPECT_EQ(hostjoin("C:\\src", "x"), "C:\\src\\x");
    EXPECT_EQ(hostjoin("C:\\src\\", "x"), "C:\\src\\x");
#endif
}

TEST(HostPaths, ReplacementNamesAreTheToolsOwnAndNoLookAlike) {
    EXPECT_EQ(replacementname("disk.img", 4711, 0), ".disk.img.mkfatimg.4711.0");
    EXPECT_EQ(replacementname("disk.img", 4294967295u, 99), ".disk.img.mkfatimg.4294967295.99");
    const struct {
        const char* name;
        bool made;  // a name a run can give a replacement of disk.img
    } cases[] = {
        {".disk.img.mkfatimg.4711.0", true},
        {".disk.img.mkfatimg.1.99", true},
        {".disk.img.mkfatimg.4294967295.0", true},
        // the names runs gave before, which a user's files may have
        {".disk.img.4711.0", false},
        {".disk.img.99999.0", false},
        // no leading zero, no process 0, none past 32 bits, no count past 99
        {".disk.img.mkfatimg.04711.0", false},
        {".disk.img.mkfatimg.0.0", false},
        {".disk.img.mkfatimg.4294967296.0", false},
        {".disk.img.mkfatimg.42949672950.0", false},
        {".disk.img.mkfatimg.4711.00", false},
        {".disk.img.mkfatimg.4711.07", false},
        {".disk.img.mkfatimg.4711.100", false},
        {".disk.img.mkfatimg.4711.11111111111111111111", false},
        // nothing missing, nothing more, and only digits
        {".disk.img.mkfatimg.4711", false},
        {".disk.img.mkfatimg.4711.", false},
        {".disk.img.mkfatimg..0", false},
        {".disk.img.mkfatimg.4711.0.old", false},
        {".disk.img.mkfatimg.4711.0 ", false},
        {".disk.img.mkfatimg.+4711.0", false},
        {".disk.img.mkfatimg.-1.0", false},
        {".disk.img.mkfatimg.4711.1x", false},
        {".disk.img.mkfatimg.47 11.0", false},
        // another file's, or not hidden
        {".disk.img.MKFATIMG.4711.0", false},
        {".disk.im.mkfatimg.4711.0", false},
        {".disk.img.old.mkfatimg.4711.0", false},
        {".other.img.mkfatimg.4711.0", false},
        {"disk.img.mkfatimg.4711.0", false},
        {"x.disk.img.mkfatimg.4711.0", false},
        {"..disk.img.mkfatimg.4711.0", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isreplacementname(c.name, "disk.img"), c.made) << c.name;
}

TEST_F(HostDir, IdentitiesNameOneFileWhateverThePath) {
    makefile("a", "aaa");
    makefile("b", "bbb");
    fs::create_directory("d");
    const FileId a = getfileid("a");
    ASSERT_TRUE(a.exists);
    EXPECT_TRUE(a == getfileid("./a"));
    EXPECT_TRUE(a == getfileid("d/../a"));
    EXPECT_FALSE(a == getfileid("b"));
    EXPECT_TRUE(getfileid("d").exists);
    EXPECT_FALSE(getfileid("none").exists);
    EXPECT_FALSE(getfileid("none") == getfileid("none"));
    EXPECT_FALSE(getfileid(std::string("a\0b", 3)).exists);

    EXPECT_TRUE(HostFile::openread("a").id() == a);
    uint32_t size = 0;
    FileState measured;
    HostFile kept;
    ASSERT_EQ(getfilesize("a", size, &measured, &kept), SizeStatus::ok);
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(measured.id == a);
    EXPECT_EQ(measured.size, 3u);
    ASSERT_TRUE(kept.isopen());
    EXPECT_TRUE(kept.id() == a);
}

TEST_F(HostDir, PathsToOneNewFileAreTheSameFile) {
    fs::create_directory("d");
    makefile("a", "aaa");
    const std::string up = "../" + dir_.filename().u8string() + "/";
    std::vector<std::string> same = {"./new.img", ".//new.img", "d/../new.img", up + "new.img",
                                     (dir_ / "new.img").u8string()};
    const std::vector<std::string> other = {"d/new.img", "new.img2", "new.im", "a", "d", "nodir/new.img"};
#ifdef _WIN32
    same.insert(same.end(), {"NEW.IMG", "new.img.", "d\\..\\new.img"});
#else
    fs::create_directory_symlink(".", "here");
    fs::create_symlink("new.img", "dangling");
    fs::create_symlink("dangling", "twice");
    fs::create_hard_link("a", "b");
    same.insert(same.end(), {"here/new.img", "dangling", "twice", "here/dangling"});
    EXPECT_FALSE(samefile("new.img", "NEW.IMG")) << "names differ in case here";
    EXPECT_TRUE(samefile("a", "b")) << "two links of one file";
#endif
    for (const std::string& path : same) {
        EXPECT_TRUE(samefile("new.img", path)) << path;
        EXPECT_TRUE(samefile(path, "new.img")) << path;
    }
    for (const std::string& path : other)
        EXPECT_FALSE(samefile("new.img", path)) << path;
    EXPECT_TRUE(samefile("a", "./a"));
    EXPECT_TRUE(samefile("a", "d/../a"));
    EXPECT_FALSE(samefile("a", "new.img"));
    EXPECT_FALSE(samefile("new.img", std::string("new.img\0x", 9)));
    EXPECT_FALSE(fs::exists("new.img")) << "nothing made";
}

// What a copy checks its source against: the stamp stays while nothing
// touches the file, and moves with a write that keeps its size, and on
// POSIX hosts, whose status time moves with every change to the file's
// inode, with a change of mode and with a removal, once the clock has moved
// on.
TEST_F(HostDir, AFileStampMovesWithEveryChange) {
    const struct {
        const char* change;
        void (*apply)();
    } cases[] = {
        {"none", [] {}},
        {"rewritten at its size", [] { makefile("f", "BBB"); }},
#ifndef _WIN32
        {"its mode changed",
         [] { fs::permissions("f", fs::perms::owner_exec, fs::perm_options::add); }},
        {"removed", [] { fs::remove("f"); }},
#endif
    };
    for (const auto& c : cases) {
        makefile("f", "aaa");
        uint32_t size = 0;
        FileState measured;
        HostFile kept;
        ASSERT_EQ(getfilesize("f", size, &measured, &kept), SizeStatus::ok);
        ASSERT_TRUE(waitpaststamp("f")) << c.change;
        c.apply();
        FileState now;
        ASSERT_TRUE(kept.state(now)) << c.change;
        EXPECT_TRUE(now.id == measured.id) << c.change;
        EXPECT_EQ(now.size, 3u) << c.change;
        EXPECT_EQ(now.stamp == measured.stamp, std::string(c.change) == "none") << c.change;
        // opened again, the path finds the same
        FileState reopened;
        if (HostFile::openread("f", reopened).isopen()) {
            EXPECT_TRUE(reopened.id == now.id && reopened.stamp == now.stamp) << c.change;
        }
    }
}

TEST_F(HostDir, WhatCountsAsARegularFile) {
    makefile("file", "x");
    fs::create_directory("dir");
    EXPECT_TRUE(isregularfile("file"));
    uint64_t length = 0;
    EXPECT_FALSE(HostFile::openupdate("file").devicelength(length)) << "a file grows: it has no fixed length";
    EXPECT_FALSE(isregularfile("dir"));
    EXPECT_FALSE(isregularfile("none"));
    uint32_t size = 0;
    EXPECT_EQ(getfilesize("dir", size), SizeStatus::cannotopen);
    EXPECT_EQ(getfilesize("none", size), SizeStatus::cannotopen);
    EXPECT_FALSE(HostFile::openread("dir").isopen());
    EXPECT_TRUE(HostFile::openread("file").isopen());
    // an update never creates the file
    EXPECT_FALSE(HostFile::openupdate("none").isopen());
    EXPECT_FALSE(fs::exists("none"));
}

TEST_F(HostDir, UTF8PathsNameTheFileTheyName) {
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac.txt";  // Grüße 日本.txt
    makefile(name, "12345");
    uint32_t size = 0;
    ASSERT_EQ(getfilesize(name, size), SizeStatus::ok);
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(isregularfile(name));
    EXPECT_EQ(hostbasename("dir/" + name), name);
    std::vector<HostDirEntry> entries;
    ASSERT_TRUE(listdir(".", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, name);
}

// Every entry with its kind, in whatever order the host lists them.
TEST_F(HostDir, ListingsHoldEveryEntryWithItsKind) {
    for (const char* name : {"b", "a", "C", "_x", "\xc3\xa9.txt", "A~1"})
        makefile(name, "x");
    fs::create_directories("sub/inner");
    makefile("sub/inner/deep", "y");
    std::vector<HostDirEntry> entries;
    ASSERT_TRUE(listdir(".", entries));
    std::vector<std::string> got;
    for (const HostDirEntry& e : entries)
        got.push_back(e.name);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"A~1", "C", "_x", "a", "b", "sub", "\xc3\xa9.txt"}));
    for (const HostDirEntry& e : entries)
        EXPECT_EQ(e.kind, e.name == "sub" ? HostDirEntry::Kind::directory : HostDirEntry::Kind::file) << e.name;

    ASSERT_TRUE(listdir("sub", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "inner");
    ASSERT_TRUE(listdir(hostjoin("sub", "inner"), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, HostDirEntry::Kind::file);

    fs::create_directory("empty");
    EXPECT_TRUE(listdir("empty", entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(listdir("a", entries));
    EXPECT_FALSE(listdir("none", entries));
}

TEST_F(HostDir, AReplacementAppearsOnlyWhenCommitted) {
    makefile("keep", "k");
    const std::vector<std::string> before = names();
    const std::string payload = pattern(5000, 1);
    struct Case {
        bool old;      // an old file stands at the target
        bool commit;   // the replacement is committed before it is closed
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.old) + std::to_string(c.commit));
        fs::remove("out.img");
        if (c.old)
            makefile("out.img", "the old image");
        {
            HostFile out = HostFile::createreplacement("out.img");
            ASSERT_TRUE(out.isopen());
            ASSERT_TRUE(out.writeat(0, payload.data(), payload.size()));
            // nothing at the target's name but what was there before
            EXPECT_EQ(readfile("out.img"), c.old ? "the old image" : "");
            if (c.commit) {
                ASSERT_TRUE(out.commit());
            }
            ASSERT_TRUE(out.close());
        }
        std::vector<std::string> want = before;
        if (c.old || c.commit)
            want.push_back("out.img");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names(), want) << "no stray file";
        EXPECT_EQ(readfile("out.img"), c.commit ? payload : c.old ? "the old image" : "");
    }
    // gone as well when the object goes away unclosed
    { HostFile out = HostFile::createreplacement("out2.img"); }
    EXPECT_FALSE(fs::exists("out2.img"));
    fs::create_directory("adir");
    EXPECT_FALSE(HostFile::createreplacement("adir").isopen());
    EXPECT_FALSE(HostFile::createreplacement("nodir/out.img").isopen());
}

TEST_F(HostDir, AReplacementReportsWhereItsDataIs) {
    HostFile out = HostFile::createreplacement("holes.img");
    ASSERT_TRUE(out.isopen());
    const uint64_t length = 64u << 20;
    const std::string a = pattern(3000, 2), b = pattern(10, 3);
    ASSERT_TRUE(out.writeat(100, a.data(), a.size()));
    ASSERT_TRUE(out.writeat(20u << 20, b.data(), b.size()));
    const char last = 1;
    ASSERT_TRUE(out.writeat(length - 1, &last, 1));
    uint64_t len = 0;
    ASSERT_TRUE(out.length(len));
    EXPECT_EQ(len, length);

    // every byte written lies in a stretch, and everything outside reads as zeros
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    uint64_t begin = 0, end = 0, covered = 0;
    for (uint64_t at = 0; at < length && out.nextdata(at, begin, end); at = end) {
        ASSERT_GE(begin, at);
        ASSERT_GT(end, begin);
        end = std::min(end, length);
        stretches.emplace_back(begin, end);
        covered += end - begin;
    }
    auto inside = [&](uint64_t pos) {
        return std::any_of(stretches.begin(), stretches.end(), [&](auto s) { return s.first <= pos && pos < s.second; });
    };
    for (uint64_t pos : {uint64_t{100}, uint64_t{3099}, uint64_t{20u << 20}, uint64_t{(20u << 20) + 9}, length - 1})
        EXPECT_TRUE(inside(pos)) << pos;
    std::vector<char> buf(1 << 20);
    for (uint64_t pos = 0; pos < length; pos += buf.size()) {
        ASSERT_TRUE(out.readat(pos, buf.data(), buf.size()));
        for (size_t i = 0; i < buf.size(); ++i)
            if (buf[i] != 0) {
                ASSERT_TRUE(inside(pos + i)) << pos + i;
            }
    }
    // the holes between count as holes
    EXPECT_LT(covered, length / 2);
}

#ifndef _WIN32
// Where the host cannot say where the data lies, nothing may be skipped as
// a hole: a FIFO opened for update has no offsets, and SEEK_DATA fails on
// it with another error than "only holes from here".
TEST_F(HostDir, WhereHolesCannotBeFoundEverythingIsData) {
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    HostFile fifo = HostFile::openupdate("fifo");
    ASSERT_TRUE(fifo.isopen());
    for (const uint64_t from : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 40}) {
        uint64_t begin = 1, end = 0;
        ASSERT_TRUE(fifo.nextdata(from, begin, end)) << from;
        EXPECT_EQ(begin, from);
        EXPECT_EQ(end, UINT64_MAX);
    }
    ASSERT_TRUE(fifo.close());
}
#endif

TEST_F(HostDir, AReservedRangeReadsZeroAndKeepsTheLength) {
    HostFile out = HostFile::createreplacement("reserved.img");
    ASSERT_TRUE(out.isopen());
    ASSERT_TRUE(out.writeat(0, "head", 4));
    out.reserve(4096, 8u << 20);
    uint64_t len = 0;
    ASSERT_TRUE(out.length(len));
    EXPECT_EQ(len, 4u);  // a later write past the end still decides the length
    const std::string tail = pattern(5000, 7);
    ASSERT_TRUE(out.writeat(6u << 20, tail.data(), tail.size()));
    ASSERT_TRUE(out.length(len));
    EXPECT_EQ(len, (6u << 20) + tail.size());
    ASSERT_TRUE(out.commit());
    ASSERT_TRUE(out.close());
    std::string expected((6u << 20) + tail.size(), '\0');
    expected.replace(0, 4, "head");
    expected.replace(6u << 20, tail.size(), tail);
    EXPECT_TRUE(readfile("reserved.img") == expected);

    // a file written in place keeps its blocks as they are
    makefile("inplace.img", "x");
    HostFile inplace = HostFile::openupdate("inplace.img");
    ASSERT_TRUE(inplace.isopen());
    inplace.reserve(0, 8u << 20);
    ASSERT_TRUE(inplace.close());
    EXPECT_EQ(readfile("inplace.img"), "x");
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat("inplace.img", &st), 0);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
#endif
}

TEST_F(HostDir, AnExclusiveLockShutsOutASecondOne) {
    makefile("image", std::string(4096, 'x'));
    HostFile first = HostFile::openupdate("image");
    HostFile second = HostFile::openupdate("image");
    ASSERT_TRUE(first.isopen());
    ASSERT_TRUE(second.isopen());
    ASSERT_TRUE(first.lockexclusive());
    EXPECT_FALSE(second.lockexclusive());
    ASSERT_TRUE(first.close());
    EXPECT_TRUE(second.lockexclusive());
    // the holder itself reads and writes as before
    const char byte = 'y';
    EXPECT_TRUE(second.writeat(10, &byte, 1));
    char back = 0;
    EXPECT_TRUE(second.readat(10, &back, 1));
    EXPECT_EQ(back, 'y');
    EXPECT_FALSE(HostFile().lockexclusive());
}

TEST_F(HostDir, ReadsAreWholeOrFail) {
    makefile("f", "0123456789");
    HostFile f = HostFile::openread("f");
    ASSERT_TRUE(f.isopen());
    char buf[10] = {};
    EXPECT_TRUE(f.readat(2, buf, 8));
    EXPECT_EQ(std::string(buf, 8), "23456789");
    EXPECT_FALSE(f.readat(5, buf, 6));  // one byte past the end
    EXPECT_TRUE(f.readat(10, buf, 0));
    uint64_t len = 0;
    EXPECT_TRUE(f.length(len));
    EXPECT_EQ(len, 10u);
}

TEST_F(HostDir, CopiesLandAtTheirOffset) {
    // small, just above the stack buffer, and past two copy chunks
    for (size_t size : {size_t{1}, size_t{16 * 1024 + 1}, size_t{(8u << 20) + 12345}}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size, static_cast<unsigned>(size));
        makefile("src", bytes);
        makefile("dst", "");
        HostFile src = HostFile::openread("src");
        HostFile dst = HostFile::openupdate("dst");
        // every byte moved is counted once, onto what the count held
        std::atomic<uint64_t> copied{5};
        ASSERT_EQ(copyrange(src, dst, 777, size, &copied), CopyStatus::ok);
        EXPECT_EQ(copied.load(), 5 + size);
        ASSERT_TRUE(dst.close());
        const std::string got = readfile("dst");
        ASSERT_EQ(got.size(), 777 + size);
        EXPECT_EQ(got.substr(0, 777), std::string(777, '\0'));
        EXPECT_TRUE(got.substr(777) == bytes);
        // a source that ends early
        HostFile again = HostFile::openupdate("dst");
        EXPECT_EQ(copyrange(src, again, 0, size + 1), CopyStatus::readfailed);
    }
}

// A copy from the middle of a source, as a partition's data ranges are
// copied: the bytes from there, through the stack buffer, the kernel's copy
// and, one at a time under the seam, read and write; past the source's end
// is readfailed.
TEST_F(HostDir, CopiesFromAnOffsetOfTheSource) {
    const std::string bytes = pattern((9u << 20) + 4321, 77);
    makefile("src", bytes);
    const auto check = [&] {
        bool ok = true;
        for (const auto& [from, n] : {std::pair<uint64_t, uint64_t>{1, 10}, {4097, 16 * 1024 + 1},
                                     {(1u << 20) + 3, (8u << 20) + 5}}) {
            makefile("dst", "");
            HostFile src = HostFile::openread("src");
            HostFile dst = HostFile::openupdate("dst");
            std::atomic<uint64_t> copied{0};
            ok = ok && copyrange(src, dst, 100, n, &copied, from) == CopyStatus::ok && copied.load() == n;
            ok = ok && dst.close();
            const std::string got = readfile("dst");
            EXPECT_TRUE(got.substr(100) == bytes.substr(from, n)) << from;
            EXPECT_EQ(got.size(), 100 + n) << from;
            HostFile again = HostFile::openupdate("dst");
            EXPECT_EQ(copyrange(src, again, 0, bytes.size() - from + 1, nullptr, from), CopyStatus::readfailed);
        }
        EXPECT_TRUE(ok);
        return ok;
    };
    check();
    // the seam stays set for the rest of a process: in a child
    EXPECT_EXIT(
        {
            sethostfault(HostFault{});
            std::exit(check() && !::testing::Test::HasFailure() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A copy over a file that holds data, as into an image written in place, at
// an offset inside a page and across several chunk boundaries: every byte
// at its offset, the old bytes around it as they were. With the old bytes
// in memory, and once more where the host has let them go, so that the
// pages written in part are read from the disk.
TEST_F(HostDir, CopiesOverDataLandAtTheirOffset) {
    constexpr size_t size = (8u << 20) + 12345;
    constexpr uint64_t at = (3u << 20) + 1024;
    const std::string bytes = pattern(size, 7);
    const std::string old = pattern(16u << 20, 8);
    makefile("src", bytes);
    for (const bool letgo : {false, true}) {
        SCOPED_TRACE(letgo);
        makefile("dst", old);
#if defined(__linux__)
        if (letgo) {
            const int fd = ::open("dst", O_RDONLY);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
#endif
        HostFile src = HostFile::openread("src");
        HostFile dst = HostFile::openupdate("dst");
        std::atomic<uint64_t> copied{0};
        ASSERT_EQ(copyrange(src, dst, at, size, &copied), CopyStatus::ok);
        EXPECT_EQ(copied.load(), size);
        ASSERT_TRUE(dst.close());
        const std::string got = readfile("dst");
        ASSERT_EQ(got.size(), old.size());
        EXPECT_TRUE(got.substr(0, at) == old.substr(0, at));
        EXPECT_TRUE(got.substr(at, size) == bytes);
        EXPECT_TRUE(got.substr(at + size) == old.substr(at + size));
    }
}

// A queued job: squares its number, or throws as an allocation that fails.
struct SquareJob {
    int n = 0;
    bool throws = false;
    long result = 0;
    void run() {
        if (throws)
            throw std::bad_alloc();
        result = static_cast<long>(n) * n;
    }
};

TEST(AheadQueue, JobsComeBackInOrderAndWhatOneThrowsReachesTheCaller) {
    AheadQueue<SquareJob> queue(16);
    ASSERT_TRUE(queue.threaded());
    int taken = 0;
    auto takeone = [&] {
        if (taken == 57)
            EXPECT_THROW(queue.front(), std::bad_alloc);
        else
            EXPECT_EQ(queue.front().result, static_cast<long>(taken) * taken);
        queue.pop();
        ++taken;
    };
    for (int i = 0; i < 100; ++i) {  // six times round the window
        if (queue.full())
            takeone();
        SquareJob& job = queue.add();
        job.n = i;
        job.throws = i == 57;
        queue.submit();
    }
    while (queue.pending() > 0)
        takeone();
    EXPECT_EQ(taken, 100);
}

// One thread a core, four at most.
TEST(AheadQueue, ThreadsForTheCores) {
    const struct {
        unsigned cores, threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {5, 4}, {15, 4}, {256, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(aheadthreads(c.cores), c.threads) << c.cores << " cores";
}

// Without threads (here under the test seam) each job runs in the caller
// as it is taken, in the order queued; a job dropped before it is taken
// never runs, and the queue goes on after.
TEST(AheadQueue, WithoutThreadsEachJobRunsWhenTakenAndADroppedOneNever) {
    EXPECT_EXIT(
        {
            sethostfault(HostFault{});
            struct OrderJob {
                std::vector<int>* ran = nullptr;
                int n = 0;
                void run() { ran->push_back(n); }
            };
            std::vector<int> ran;
            AheadQueue<OrderJob> queue(8);
            bool ok = !queue.threaded();
            auto add = [&](int n) {
                OrderJob& job = queue.add();
                job.ran = &ran;
                job.n = n;
            };
            for (int i = 0; i < 6; ++i)
                add(i);
            queue.submit();
            ok = ok && ran.empty();
            for (int i = 0; i < 3; ++i) {
                ok = ok && queue.front().n == i && ran.size() == static_cast<size_t>(i) + 1 && ran.back() == i;
                queue.pop();
            }
            queue.drop();
            ok = ok && queue.pending() == 0 && ran == (std::vector<int>{0, 1, 2});
            add(9);
            ok = ok && queue.front().n == 9 && ran == (std::vector<int>{0, 1, 2, 9});
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A job no thread has begun is the caller's to run: with every thread held
// in a job of its own (as by a busy machine that gives it no core), the
// caller still gets each job, in order. A held thread goes on once the
// caller has run a job; were the caller to wait for the threads, none would.
TEST(AheadQueue, TheCallerRunsWhatNoThreadHasBegun) {
    struct HeldJob {
        struct Shared {
            std::thread::id caller;
            std::mutex mutex;
            std::condition_variable ran;
            bool callerran = false;
            bool stuck = false;
        };
        Shared* shared = nullptr;
        int n = 0;
        bool holds = false;
        long result = 0;
        void run() {
            std::unique_lock<std::mutex> lock(shared->mutex);
            if (std::this_thread::get_id() == shared->caller) {
                shared->callerran = true;
                shared->ran.notify_all();
            } else if (holds && !shared->ran.wait_for(lock, std::chrono::seconds(30), [this] { return shared->callerran; })) {
                shared->stuck = true;  // the guard of a test that would never end
            }
            result = static_cast<long>(n) * n;
        }
    };
    HeldJob::Shared shared;
    shared.caller = std::this_thread::get_id();
    const unsigned threads = aheadthreads(std::thread::hardware_concurrency());
    AheadQueue<HeldJob> queue(threads + 8);
    ASSERT_TRUE(queue.threaded());
    // a job to hold each thread, then some no thread is free to begin
    for (unsigned i = 0; i < threads + 8; ++i) {
        HeldJob& job = queue.add();
        job.shared = &shared;
        job.n = static_cast<int>(i);
        job.holds = i < threads;
    }
    queue.submit();
    for (unsigned i = 0; i < threads + 8; ++i) {
        EXPECT_EQ(queue.front().result, static_cast<long>(i) * i);
        queue.pop();
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    EXPECT_TRUE(shared.callerran);
    EXPECT_FALSE(shared.stuck);
}

#ifdef __linux__
// Waits until every thread of the process but the caller sleeps, as the
// queue's threads do once they find nothing to do; false after a minute.
bool othersasleep() {
    const std::string self = std::to_string(::gettid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        bool asleep = true;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            if (task.path().filename() == self)
                continue;
            std::ifstream in(task.path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'S')
                asleep = false;
        }
        if (asleep)
            return true;
        std::this_thread::yield();
    }
    return false;
}
#else
bool othersasleep() { return true; }  // unknown here: the test goes on as it may
#endif

// Every job handed to sleeping threads gets one: with all of them asleep,
// one job fewer than there are threads blocks each of its own until one
// more has run; that one comes later, when only one thread still sleeps.
// The caller takes nothing until all have run, so no job is its.
TEST(AheadQueue, SubmitWakesEverySleepingThread) {
    struct BlockedJob {
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            unsigned begun = 0, finished = 0;
            bool released = false;
        };
        Shared* shared = nullptr;
        bool releases = false;
        bool intime = false;
        void run() {
            std::unique_lock<std::mutex> lock(shared->mutex);
            ++shared->begun;
            if (releases)
                shared->released = true;
            shared->changed.notify_all();
            // longer than the caller waits for them all, which then fails first
            intime = shared->changed.wait_for(lock, std::chrono::minutes(2), [this] { return shared->released; });
            ++shared->finished;
            shared->changed.notify_all();
        }
    };
    BlockedJob::Shared shared;
    const unsigned threads = aheadthreads(std::thread::hardware_concurrency());
    AheadQueue<BlockedJob> queue(threads);
    ASSERT_TRUE(queue.threaded());
    auto waitfor = [&](auto done) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        return shared.changed.wait_for(lock, std::chrono::minutes(1), done);
    };
    auto hand = [&](bool releases) {
        BlockedJob& job = queue.add();
        job.shared = &shared;
        job.releases = releases;
    };
    ASSERT_TRUE(othersasleep());
    for (unsigned i = 0; i + 1 < threads; ++i)
        hand(false);
    queue.submit();
    EXPECT_TRUE(waitfor([&] { return shared.begun == threads - 1; }));
    ASSERT_TRUE(othersasleep());
    hand(true);
    queue.submit();
    EXPECT_TRUE(waitfor([&] { return shared.finished == threads; }));
    // whatever happened, nothing stays blocked
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.released = true;
        shared.changed.notify_all();
    }
    for (unsigned i = 0; i < threads; ++i) {
        EXPECT_TRUE(queue.front().intime) << i;
        queue.pop();
    }
}

#ifndef _WIN32
// Threads open files beside the caller. With fewer than 32 descriptors free
// the queue starts none, so that they never take the caller's: a full table
// also fails the sanitizers' own check of an object's type, which makes a
// pipe to test that memory can be read.
TEST(AheadQueue, NoThreadsWhereFewDescriptorsAreFree) {
    EXPECT_EXIT(
        {
            (void)freedescriptors(1);  // the one raise of the limit comes first
            struct rlimit limit;
            getrlimit(RLIMIT_NOFILE, &limit);
            auto freebelow = [&](rlim_t soft) {
                limit.rlim_cur = soft;
                setrlimit(RLIMIT_NOFILE, &limit);
                return freedescriptors(64);
            };
            rlim_t soft = 4;
            while (freebelow(soft) < 31) {
                if (soft >= limit.rlim_max)
                    std::exit(2);  // a hard limit that leaves no room for threads
                ++soft;
            }
            const bool few = freebelow(soft) == 31 && !AheadQueue<SquareJob>(4).threaded();
            const bool enough = freebelow(soft + 1) == 32 && AheadQueue<SquareJob>(4).threaded();
            // one more in use below the limit is one fewer free
            const int extra = ::open(".", O_RDONLY);
            const bool counted = extra >= 0 && freedescriptors(64) == 31;
            std::exit(few && enough && counted ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A process that may start no thread (a cap on its processes) gets a queue
// without threads, not an exception.
TEST(AheadQueue, NoThreadsWhereNoneMayStart) {
    EXPECT_EXIT(
        {
            const bool refused = capthreads();
            AheadQueue<SquareJob> queue(4);
            ::_exit(refused && !queue.threaded() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
