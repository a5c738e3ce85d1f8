/*
 * Runs definition text through the reader and compares three results: the return value, the lines
 * printed to standard output, and the BuildSettings left behind. Most tests are tables of rows
 * walked by one loop; `readtext` makes the run and packs its outcome into a ReadResult, and
 * `linesof` then turns the kept file lines into a vector through the list's Reader. The parse
 * functions are also called directly, so their ranges can be tried without a command around them.
 * Printed text is compared byte for byte in nearly every test, so a changed wording in the reader
 * has to be changed here as well.
 */
#include "deffile/deffile.h"

#include "testutil.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

// Every token of a line; blanks at the end give one last empty token.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    // The loop relies on `gettoken` moving `pos` forward whenever characters are left; a call that
    // did not would never end it. With blanks after the last token `pos` is still short of the
    // end, so one more call is made and gives the empty token. An empty line gives no tokens at
    // all.
    while (pos < line.size())
        out.push_back(gettoken(line, pos));
    return out;
}

// The rows show when quotes matter. Bare, boot.bin comes apart at the dot into boot, . and bin,
// while quotes hold dots, blanks and backslashes together. An opening quote also ends the word
// before it, so mbr"x.bin" is two tokens without a blank between. A backslash inside quotes is an
// ordinary character and escapes nothing.
TEST(GetToken, SplitsLinesIntoTokens) {
    const struct {
        const char* line;
        std::vector<std::string> want;
    } cases[] = {
        {"file \"kernel.bin\" \"sys\"", {"file", "kernel.bin", "sys"}},
        {"b boot.bin", {"b", "boot", ".", "bin"}},
        {"  \tmbr\t\"a b\\c.d\"  ", {"mbr", "a b\\c.d", ""}},
        {"mbr\"x.bin\"", {"mbr", "x.bin"}},
        {"f \"a.bin", {"f", "a.bin"}},                 // unterminated quote takes the rest
        {"f \"a\" \"\"", {"f", "a", ""}},              // two quotes in a row: empty token
        {"size: 64", {"size", ":", "64"}},
        {"s 12abc", {"s", "12abc"}},
        {"s -5", {"s", "-", "5"}},
        {"x\xE9y", {"x", "\xE9", "y"}},                 // a high byte is a token of its own
        {"#comment", {"#", "comment"}},
    };
    // The row's text is streamed into the message because the whole table shares this one
    // assertion; without it a failure would not say which row it came from.
    for (const auto& c : cases)
        EXPECT_EQ(tokens(c.line), c.want) << c.line;
}

// Command readers ask for arguments without checking that the line has any left, so reading past
// the end has to be harmless and repeatable. Here the second call skips the two blanks, stops at
// 3, the line's size, and gives an empty token; the third must give the same and leave `pos` at 3.
TEST(GetToken, StaysAtTheEndOfTheLine) {
    const std::string line = "b  ";
    size_t pos = 0;
    EXPECT_EQ(gettoken(line, pos), "b");
    EXPECT_EQ(gettoken(line, pos), "");
    EXPECT_EQ(pos, line.size());
    EXPECT_EQ(gettoken(line, pos), "");
    EXPECT_EQ(pos, line.size());
}

// Every line of `list`, in order.
std::vector<FileSpecList::Line> linesof(const FileSpecList& list) {
    std::vector<FileSpecList::Line> lines;
    // The lines handed back hold views into the list's own blocks, not copies of the paths, so
    // `list` has to outlive the vector made from it.
    FileSpecList::Reader reader(list);
    // One Line is filled again and again; pushing it copies its two views and its kind, so
    // overwriting it in the next round does not disturb the lines already collected.
    for (FileSpecList::Line line; reader.next(line);)
        lines.push_back(line);
    return lines;
}

// Can be moved but not copied, since the settings own their path text through unique_ptr blocks. A
// move hands the blocks over as they are. Views taken with `linesof` from `settings.files` are
// good for as long as the result is kept, which is why the tests hold it in a named variable.
struct ReadResult {
    bool ok;
    std::string printed;
    BuildSettings settings;
};

// Goes through the stream overload, which reads the lines alone: the checks across lines in
// `checkdefinition` and the SOURCE_DATE_EPOCH lookup belong to the overload that takes a path. A
// definition with gptentries but no gpt therefore comes back as accepted from here.
ReadResult readtext(const std::string& text) {
    std::istringstream in(text);
    ReadResult r;
    // GoogleTest allows one capture of standard output at a time, so this must not be called while
    // a test has a capture of its own open. The capture is closed again before returning, whether
    // the reading succeeded or not.
    testing::internal::CaptureStdout();
    r.ok = readdeffile(in, r.settings);
    r.printed = testing::internal::GetCapturedStdout();
    return r;
}

// Five commands appear once in their long and once in their short form; bootmgr is tried further
// down, because its line needs a real file to measure. The last line shows two more things: a
// quoted word still counts as a command, and what follows the number, here mb, is passed over.
TEST(ReadDefFile, CarriesOutEveryCommandInBothForms) {
    auto r = readtext(
        "mbr \"mbr.bin\"\n"
        "b \"boot.bin\"\n"
        "outfile \"disk.img\"\n"
        "s 32\n"
        "file \"kernel.bin\" \"sys\"\n"
        "f \"C:\\data\\readme.txt\" \"docs\\en\"\n"
        "r \"m2.bin\"\n"
        "bootsector \"b2.bin\"\n"
        "o \"d2.img\"\n"
        "\"size\" 64 mb\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.printed,
              "mbr: mbr.bin\nbootsector: boot.bin\noutfile: disk.img\nsize: 32 mb\nfile: kernel.bin\n"
              "file: C:\\data\\readme.txt\nmbr: m2.bin\nbootsector: b2.bin\noutfile: d2.img\nsize: 64 mb\n");
    // A command with a single value keeps the last one given: m2.bin from the r line replaces
    // mbr.bin from the mbr line. File lines add up instead, so both of them are found below.
    EXPECT_EQ(r.settings.mbr, "m2.bin");
    EXPECT_EQ(r.settings.bootsector, "b2.bin");
    EXPECT_EQ(r.settings.outfile, "d2.img");
    EXPECT_EQ(r.settings.sizemb, 64u);
    const auto lines = linesof(r.settings.files);
    // ASSERT and not EXPECT, because the indexing below would run past the end of a shorter
    // vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].file, "kernel.bin");
    EXPECT_EQ(lines[0].dir, "sys");
    EXPECT_EQ(lines[1].file, "C:\\data\\readme.txt");
    EXPECT_EQ(lines[1].dir, "docs\\en");
}

// A path is exactly one token, whatever that token is. Bare boot.bin gives boot and leaves the
// rest of the line unread, the colon after mbr is itself taken as the path, and a line without a
// path is accepted with an empty one.
TEST(ReadDefFile, ArgumentsAsTokens) {
    const struct {
        const char* line;
        std::string mbr;
        std::string printed;
    } cases[] = {
        {"mbr boot.bin", "boot", "mbr: boot\n"},
        {"mbr: \"x.bin\"", ":", "mbr: :\n"},
        {"mbr", "", "mbr: \n"},
        {"r\t\"a b.bin\" trailing words", "a b.bin", "mbr: a b.bin\n"},
    };
    for (const auto& c : cases) {
        auto r = readtext(std::string(c.line) + "\n");
        EXPECT_TRUE(r.ok) << c.line;
        EXPECT_EQ(r.settings.mbr, c.mbr) << c.line;
        EXPECT_EQ(r.printed, c.printed) << c.line;
    }
    // A CR that stayed in the line would be a token of its own, being neither letter, digit, blank
    // nor tab. The second row would then get a directory of "\r" instead of none, and the files
    // would be placed elsewhere for a definition saved with CR LF line ends.
    const struct {
        const char* text;
        FileSpec want;
    } files[] = {
        {"f \"a.bin\n", {"a.bin", ""}},
        {"f \"k.bin\"\r\n", {"k.bin", ""}},  // no directory, and a CR LF line end
        {"f k\r\n", {"k", ""}},
        {"f \"k.bin\" sys\r\n", {"k.bin", "sys"}},
    };
    for (const auto& c : files) {
        auto r = readtext(c.text);
        EXPECT_TRUE(r.ok) << c.text;
        const auto lines = linesof(r.settings.files);
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].file, c.want.file) << c.text;
        EXPECT_EQ(lines[0].dir, c.want.dir) << c.text;
    }
}

TEST(FileSpecList, KeepsEveryLineInOrderAndEveryPathWhereItIs) {
    // more lines than one block holds, a path longer than a block, NUL
    // bytes, lines that share their directory and lines that do not
    FileSpecList list;
    const std::string longpath(100000, 'p');
    // The length has to be given: built from the literal alone, the string would stop at the NUL
    // and hold just "a".
    const std::string withnul("a\0b", 3);
    auto fileof = [&](int i) { return i == 5 ? longpath : i == 6 ? withnul : "f" + std::to_string(i); };
    auto dirof = [](int i) { return i % 3000 == 7 ? std::string() : "d" + std::to_string(i / 1000); };
    const FileSpec::Kind kinds[] = {FileSpec::Kind::file, FileSpec::Kind::put, FileSpec::Kind::tree};
    constexpr int lines = 70000, first = 30000;
    for (int i = 0; i < first; ++i)
        list.push_back(FileSpec{fileof(i), dirof(i), kinds[i % 3]});
    // The addresses of the first 30,000 file paths, noted before another 40,000 lines are added.
    // They point into the list's blocks, not into the temporary vector walked here, so they can
    // still be compared after that vector is gone.
    std::vector<const char*> where;
    for (const FileSpecList::Line& line : linesof(list))
        where.push_back(line.file.data());
    for (int i = first; i < lines; ++i)
        list.push_back(FileSpec{fileof(i), dirof(i), kinds[i % 3]});
    // The braces turn the constant into a size_t at compile time, which avoids comparing signed
    // with unsigned.
    ASSERT_EQ(list.size(), size_t{lines});
    const auto kept = linesof(list);
    ASSERT_EQ(kept.size(), size_t{lines});
    // The assertions in this loop end the test at the first mismatch; with EXPECT, one shifted
    // line could be reported tens of thousands of times.
    for (int i = 0; i < lines; ++i) {
        const FileSpecList::Line& line = kept[i];
        if (i < first) {
            // For two char pointers ASSERT_EQ compares the addresses and not the text, which is
            // what is wanted: equal text at a new address would mean that views handed out earlier
            // now dangle.
            ASSERT_EQ(line.file.data(), where[i]) << i;  // never moved
        }
        ASSERT_EQ(line.file, fileof(i)) << i;
        ASSERT_EQ(line.dir, dirof(i)) << i;
        ASSERT_EQ(line.kind, kinds[i % 3]) << i;
        // Reads the byte just behind the view, which the list promises to be a NUL so that a path
        // can also be used as a C string. It goes through `data()`, as indexing the view at its
        // own size is not allowed.
        ASSERT_EQ(line.file.data()[line.file.size()], '\0');
        ASSERT_EQ(line.dir.data()[line.dir.size()], '\0');
    }
    // the same directory twice in a row is kept once
    EXPECT_EQ(kept[1].dir.data(), kept[2].dir.data());
    // A reader on an empty list has to say false at the first call. The temporary list lives until
    // the end of the statement, long enough for the vector's emptiness to be asked.
    EXPECT_TRUE(linesof(FileSpecList()).empty());
}

// The number is read from the front of the token up to the first character that is no digit: 12abc
// counts as 12, 0x40 as 0, abc as 0. The argument is a single token, so a bare -5 hands over just
// the hyphen and gives 0, while quotes pass blank and sign along and " +7" gives 7. 0 is also the
// value without a size line.
TEST(ReadDefFile, SizeTokens) {
    const struct {
        const char* line;
        uint32_t mb;
        int printed;
    } cases[] = {
        {"size 64 mb", 64, 64},
        {"s", 0, 0},
        {"s abc", 0, 0},
        {"s 0x40", 0, 0},
        {"size: 64", 0, 0},
        {"s 12abc", 12, 12},
        {"s -5", 0, 0},
        {"s 4095", 4095, 4095},
        {"s \" +7\"", 7, 7},
        {"s 8\ns 16", 16, 16},
        {"s 64\r", 64, 64},  // the CR of a CR LF line end is no part of the number
    };
    for (const auto& c : cases) {
        auto r = readtext(std::string(c.line) + "\n");
        EXPECT_TRUE(r.ok) << c.line;
        EXPECT_EQ(r.settings.sizemb, c.mb) << c.line;
        // Searched for and not compared as a whole, because the row with two size lines prints two
        // of them and the table holds the last.
        EXPECT_NE(r.printed.find("size: " + std::to_string(c.printed) + " mb\n"), std::string::npos) << c.line;
    }
}

// 4096 is the first size past the largest accepted, 4095. The -1 is quoted so that sign and digit
// arrive as one token; bare, it would be read as 0 and accepted. The long row of nines does not
// fit 64 bits and has to be refused, not wrapped into some smaller number.
TEST(ReadDefFile, RefusesSizesOutOfRange) {
    const struct {
        const char* line;
        const char* printed;
    } cases[] = {
        {"s 4096", "error size out of range 4096 line 2\n"},
        {"s \"-1\"", "error size out of range -1 line 2\n"},
        {"s 99999999999999999999999", "error size out of range 99999999999999999999999 line 2\n"},
    };
    for (const auto& c : cases) {
        // The line under test stands between two good ones. The outfile line in the output shows
        // that what came before was carried out, and the absence of a bootsector line shows that
        // reading stopped there; it also makes the reported line number 2, so a reader that always
        // said 1 would be caught. The later tables of refusals use the same frame.
        auto r = readtext(std::string("o \"x\"\n") + c.line + "\nb \"never\"\n");
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_EQ(r.printed, std::string("outfile: x\n") + c.printed) << c.line;
    }
}

// The first token of a line is looked up as it is, so a blank line is looked up as the empty word
// and refused, which leaves two blanks in the message where the name would be. A # is likewise
// just an unknown word, as the format has no comments, and the match minds letter case.
TEST(ReadDefFile, UnknownCommandsEndTheReading) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"o \"a\"\nb \"b\"\nfoo \"x\"\nr \"never\"\n", "outfile: a\nbootsector: b\nerror unkown command foo line 3\n"},
        {"o \"a\"\nb \"b\"\nr \"c\"\n \t\n", "outfile: a\nbootsector: b\nmbr: c\nerror unkown command  line 4\n"},
        {"# a comment\n", "error unkown command # line 1\n"},
        {"Size 64\n", "error unkown command Size line 1\n"},
        {"FILE \"a\"\n", "error unkown command FILE line 1\n"},
        {"B \"a\"\n", "error unkown command B line 1\n"},
        {"o \"a\"\n\n", "outfile: a\nerror unkown command  line 2\n"},
    };
    for (const auto& c : cases) {
        auto r = readtext(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.printed, c.printed) << c.text;
    }
}

// Only the first six commands have a one-letter form; any other single
// letter is no command, whichever command it begins, so that none of them
// can take a word a file's name may already use.
TEST(ReadDefFile, OneLetterFormsForTheFirstSixCommandsOnly) {
    const std::string shortforms = "brosmf";
    // Walks the 26 letters in both cases, which is 52 words, and skips the six short forms,
    // leaving 46 to refuse. Upper-case B, R, O, S, M and F are not skipped, so they are tried as
    // well. The arithmetic relies on letters being contiguous, as in ASCII: c minus a plus A is C.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        for (const char word : {letter, static_cast<char>(letter - 'a' + 'A')}) {
            if (shortforms.find(word) != std::string::npos)
                continue;
            // The arguments would suit an attrib line, so for the letter a the refusal has to come
            // from the command word and cannot be put down to bad arguments.
            const std::string line = std::string(1, word) + " \"x\" RH\n";
            auto r = readtext(line + "b \"never\"\n");
            EXPECT_FALSE(r.ok) << line;
            EXPECT_EQ(r.printed, "error unkown command " + std::string(1, word) + " line 1\n") << line;
        }
    }
}

// The letters give one bit each, combined by OR: RHSA is 0x01 + 0x02 + 0x04 + 0x20 = 0x27, and RR
// stays 0x01 instead of adding up to 0x02. The hyphen stands for no bits at all and must be alone.
TEST(ParseAttrib, LettersOrADash) {
    const struct {
        const char* flags;
        bool ok;
        uint8_t bits;
    } cases[] = {
        {"R", true, 0x01},   {"H", true, 0x02},    {"S", true, 0x04}, {"A", true, 0x20},
        {"RHSA", true, 0x27}, {"SR", true, 0x05},  {"RR", true, 0x01}, {"-", true, 0x00},
        {"", false, 0},      {"r", false, 0},      {"D", false, 0},   {"V", false, 0},
        {"-R", false, 0},    {"R-", false, 0},     {"--", false, 0},  {"R H", false, 0},
    };
    for (const auto& c : cases) {
        // Starts with all bits set so that the row for "-" proves something: its 0 has to be
        // written by the function. After a refusal the value is not looked at, so callers should
        // not rely on it either.
        uint8_t bits = 0xFF;
        EXPECT_EQ(parseattrib(c.flags, bits), c.ok) << c.flags;
        if (c.ok) {
            EXPECT_EQ(bits, c.bits) << c.flags;
        }
    }
}

TEST(ReadDefFile, AttribLines) {
    const auto r = readtext("attrib \"EFI/BOOT\" RHS\nattrib \"a b.sys\" -\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.printed, "attrib: EFI/BOOT RHS\nattrib: a b.sys -\n");
    const BuildSettings& settings = r.settings;
    ASSERT_EQ(settings.attribs.size(), 2u);
    EXPECT_EQ(settings.attribs[0].imagepath, "EFI/BOOT");
    EXPECT_EQ(settings.attribs[0].bits, 0x07);
    // Line numbers count from 1. They are kept with the entry because a path that fits no entry
    // can only be noticed after the line has been read.
    EXPECT_EQ(settings.attribs[0].lineno, 1);
    EXPECT_EQ(settings.attribs[1].imagepath, "a b.sys");
    EXPECT_EQ(settings.attribs[1].bits, 0x00);
    EXPECT_EQ(settings.attribs[1].lineno, 2);

    // The command's own line is printed first, with the first flags word, and the refusal follows
    // and names the offending word. Flags have to be one word, so a second one is refused even if
    // it would be good alone. That word runs up to the next blank, unlike a token of `gettoken`:
    // -R is reported whole and not as a hyphen.
    const struct {
        const char* text;
        const char* out;
    } refused[] = {
        {"attrib \"X\" Q\n", "attrib: X Q\nerror bad attrib Q line 1\n"},
        // the line names the word that is wrong, as written
        {"attrib \"X\" R S\n", "attrib: X R\nerror bad attrib S line 1\n"},
        {"attrib \"X\" RH -\n", "attrib: X RH\nerror bad attrib - line 1\n"},
        {"attrib \"X\" R \"H\"\n", "attrib: X R\nerror bad attrib H line 1\n"},
        {"attrib \"X\" R -S\n", "attrib: X R\nerror bad attrib -S line 1\n"},
        {"attrib \"X\" -R\n", "attrib: X -R\nerror bad attrib -R line 1\n"},
        {"attrib \"X\" R-\n", "attrib: X R-\nerror bad attrib R- line 1\n"},
        {"attrib \"X\" \"R H\"\n", "attrib: X R H\nerror bad attrib R H line 1\n"},
        {"attrib \"X\"\n", "attrib: X \nerror bad attrib  line 1\n"},
    };
    for (const auto& c : refused) {
        const auto bad = readtext(c.text);
        EXPECT_FALSE(bad.ok) << c.text;
        EXPECT_EQ(bad.printed, c.out);
    }
}

// The three texts differ just in how their lines end, and have to give the same output and
// settings. The last has no line end after its final line, which must still be read.
TEST(ReadDefFile, LineEnds) {
    auto crlf = readtext("o \"disk.img\"\r\nf \"a.bin\" \"x\"\r\n");
    auto lf = readtext("o \"disk.img\"\nf \"a.bin\" \"x\"\n");
    auto nofinal = readtext("o \"disk.img\"\nf \"a.bin\" \"x\"");
    // Pointers, because a braced list of the results themselves would need copies and a ReadResult
    // cannot be copied.
    for (const auto* r : {&crlf, &lf, &nofinal}) {
        EXPECT_TRUE(r->ok);
        EXPECT_EQ(r->printed, "outfile: disk.img\nfile: a.bin\n");
        EXPECT_EQ(r->settings.outfile, "disk.img");
        const auto lines = linesof(r->settings.files);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].dir, "x");
    }
}

// A bootmgr line measures its file while the definition is being read, so these tests need real
// files. They name them by relative paths, both when making them and in the definition text.
class BootMgrLine : public ScratchDir {};

// The sizes pile up while the path is replaced: after both lines `bootmgr` is m2.bin, yet 100 and
// 2000 are both kept, in the order of the lines, because each counts toward the volume's size.
TEST_F(BootMgrLine, EveryBootManagerLineKeepsItsSize) {
    makefile("m1.bin", 100);
    makefile("m2.bin", 2000);
    auto r = readtext("m \"m1.bin\"\nbootmgr \"m2.bin\"\n");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.printed, "bootmgr: m1.bin\nbootmgr: m2.bin\n");
    EXPECT_EQ(r.settings.bootmgr, "m2.bin");
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(r.settings.bootmgrsizes, (std::vector<uint32_t>{100, 2000}));
}

// A directory can exist and still has no size to take, so it is refused with the same line as a
// path that is not there. The command's line comes out before the measuring, which is why the path
// is printed twice.
TEST_F(BootMgrLine, ABootManagerThatCannotBeMeasuredEndsTheRun) {
    std::filesystem::create_directory("adir");
    for (const char* path : {"missing.bin", "adir"}) {
        auto r = readtext(std::string("m \"") + path + "\"\nb \"never\"\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.printed, std::string("bootmgr: ") + path + "\ncould not open " + path + "\n");
    }
}

TEST_F(BootMgrLine, ABootManagerOf4GiBIsRefused) {
    // 2^32 bytes is one more than the uint32_t kept per boot manager can hold. The comma makes the
    // empty file first and then passes its name on; resizing grows it without writing its
    // contents. The constant is 64 bits wide because a plain int cannot be shifted that far.
    std::filesystem::resize_file((makefile("huge.bin", 0), "huge.bin"), UINT64_C(1) << 32);
    auto r = readtext("m \"huge.bin\"\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.printed, "bootmgr: huge.bin\nfile too large huge.bin\n");
}

// Uses the overload that takes a path, since opening the file is what fails. It gives up before
// reading a line, so the output is that one message and the settings stay as they were.
TEST_F(BootMgrLine, AMissingDefinitionFileEndsTheRun) {
    BuildSettings settings;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(readdeffile("nonexistent.fatdef", settings));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "could not open nonexistent.fatdef\n");
    EXPECT_TRUE(settings.files.empty());
}

TEST(ReadDefFile, GptEntriesNeedAGpt) {
    const struct {
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {"gptentries 2048\n", false, "gptentries: 2048\nerror gptentries without gpt\n"},
        {"gptentries 2048\ngpt\n", true, "gptentries: 2048\ngpt: on\n"},
        {"gpt\ngptentries 34\n", true, "gpt: on\ngptentries: 34\n"},
        {"gpt\n", true, "gpt: on\n"},
        {"partstart 2048\n", true, "partstart: 2048\n"},
    };
    // Each definition is accepted line by line first, and just then checked as a whole. The check
    // has to wait for the end because gpt may come after gptentries, as in the second row;
    // refusing at the gptentries line would turn that one away. Its message carries no line number
    // for the same reason.
    for (const auto& c : cases) {
        auto r = readtext(c.text);
        ASSERT_TRUE(r.ok) << c.text;
        // A second capture, opened after the one inside `readtext` has been closed. The two
        // outputs are joined below into what a full run would print.
        testing::internal::CaptureStdout();
        EXPECT_EQ(checkdefinition(r.settings), c.ok) << c.text;
        EXPECT_EQ(r.printed + testing::internal::GetCapturedStdout(), c.printed) << c.text;
    }
}

TEST(ReadDefFile, PartitionTableAndVolumeIdCommands) {
    // The values without any of these lines. A `parttype` of 0 means that none was given, while
    // the volume ID has a fixed default.
    auto none = readtext("o \"x\"\n");
    EXPECT_EQ(none.settings.parttype, 0);
    EXPECT_FALSE(none.settings.gpt);
    EXPECT_EQ(none.settings.volumeid, 0xDEADBEEFu);
    EXPECT_FALSE(none.settings.hasdiskguid);

    // Every row sets one value and the others are expected at their defaults, so a command that
    // touched a neighbour's field would show. The serial's first half is the high one: 1234-abCD
    // gives 0x1234ABCD. 0000-0000 has to give 0, which tells a serial of zero from the default
    // used without a line. Values are printed as written, whatever the case of their digits.
    const struct {
        const char* line;
        const char* printed;
        uint8_t parttype;
        bool gpt;
        uint32_t volumeid;
        const char* diskguid;
    } cases[] = {
        {"parttype 0xEF", "parttype: 0xEF\n", 0xEF, false, 0xDEADBEEF, nullptr},
        {"parttype 0x0c", "parttype: 0x0c\n", 0x0C, false, 0xDEADBEEF, nullptr},
        {"parttype 0X0B", "parttype: 0X0B\n", 0x0B, false, 0xDEADBEEF, nullptr},
        // FAT12's and FAT16's: whether they fit is the shape's to tell
        {"parttype 0x01", "parttype: 0x01\n", 0x01, false, 0xDEADBEEF, nullptr},
        {"parttype 0x04", "parttype: 0x04\n", 0x04, false, 0xDEADBEEF, nullptr},
        {"parttype 0x06", "parttype: 0x06\n", 0x06, false, 0xDEADBEEF, nullptr},
        {"parttype 0x0e", "parttype: 0x0e\n", 0x0E, false, 0xDEADBEEF, nullptr},
        {"gpt", "gpt: on\n", 0, true, 0xDEADBEEF, nullptr},
        {"serial \"1234-abCD\"", "serial: 1234-abCD\n", 0, false, 0x1234ABCD, nullptr},
        {"serial \"0000-0000\"", "serial: 0000-0000\n", 0, false, 0, nullptr},
        {"diskguid \"01234567-89ab-CDEF-0123-456789ABCDEF\"", "diskguid: 01234567-89ab-CDEF-0123-456789ABCDEF\n", 0,
         false, 0xDEADBEEF, "01234567-89AB-CDEF-0123-456789ABCDEF"},
    };
    for (const auto& c : cases) {
        auto r = readtext(std::string(c.line) + "\n");
        ASSERT_TRUE(r.ok) << c.line;
        EXPECT_EQ(r.printed, c.printed) << c.line;
        EXPECT_EQ(r.settings.parttype, c.parttype) << c.line;
        EXPECT_EQ(r.settings.gpt, c.gpt) << c.line;
        EXPECT_EQ(r.settings.volumeid, c.volumeid) << c.line;
        EXPECT_EQ(r.settings.hasdiskguid, c.diskguid != nullptr) << c.line;
        // Rows without a GUID hold a null pointer, which must not reach the comparison with a
        // string.
        if (c.diskguid) {
            EXPECT_EQ(formatguid(r.settings.diskguid), c.diskguid);
        }
    }
}

// These commands check their value before printing, so a refusal stands alone, without the
// command's own line in front as attrib and partition have it. The type must be in the 0x form: 11
// is refused although it is 0x0B in decimal. The messages quote just the token that was read,
// which may be shorter than what stands on the line.
TEST(ReadDefFile, RefusesBadPartitionTypesSerialsAndDiskGuids) {
    const struct {
        const char* line;
        const char* printed;
    } cases[] = {
        {"parttype 0x07", "error bad partition type 0x07 line 2\n"},
        {"parttype 11", "error bad partition type 11 line 2\n"},
        {"parttype EF", "error bad partition type EF line 2\n"},
        {"parttype 0xEF0", "error bad partition type 0xEF0 line 2\n"},
        {"parttype \"0xEF \"", "error bad partition type 0xEF  line 2\n"},
        {"parttype", "error bad partition type  line 2\n"},
        {"serial 1234-ABCD", "error bad serial 1234 line 2\n"},  // unquoted: the hyphen ends the token
        {"serial \"1234ABCD\"", "error bad serial 1234ABCD line 2\n"},
        {"serial \"1234-ABC\"", "error bad serial 1234-ABC line 2\n"},
        {"serial \"1234-ABCDE\"", "error bad serial 1234-ABCDE line 2\n"},
        {"serial \"12G4-ABCD\"", "error bad serial 12G4-ABCD line 2\n"},
        {"serial \"+234-ABCD\"", "error bad serial +234-ABCD line 2\n"},
        {"serial \"1234X5678\"", "error bad serial 1234X5678 line 2\n"},  // nine digits, another byte between
        {"serial \"123456789\"", "error bad serial 123456789 line 2\n"},
        {"serial", "error bad serial  line 2\n"},
        {"diskguid \"0123456789ABCDEF0123456789ABCDEF\"", "error bad disk guid 0123456789ABCDEF0123456789ABCDEF line 2\n"},
        {"diskguid \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"",
         "error bad disk guid {01234567-89AB-CDEF-0123-456789ABCDEF} line 2\n"},
        {"diskguid 01234567-89AB-CDEF-0123-456789ABCDEF", "error bad disk guid 01234567 line 2\n"},
        {"diskguid", "error bad disk guid  line 2\n"},
        // the nil GUID, which no disk may have
        {"diskguid \"00000000-0000-0000-0000-000000000000\"",
         "error bad disk guid 00000000-0000-0000-0000-000000000000 line 2\n"},
    };
    for (const auto& c : cases) {
        auto r = readtext(std::string("o \"x\"\n") + c.line + "\nb \"never\"\n");
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_EQ(r.printed, std::string("outfile: x\n") + c.printed) << c.line;
    }
}

// The limit is checked after the unit is applied. 8388607T is (2^23 - 1) * 2^40, which is 2^63 -
// 2^40 and fits; 8388608T is exactly 2^63 and is refused. Twenty nines already overflow 64 bits as
// bare digits. Zero is accepted here; commands that cannot use it, such as partalign, refuse it
// themselves.
TEST(ParseBytes, DigitsAndABinaryUnit) {
    const struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"0", true, 0},
        {"512", true, 512},
        {"8K", true, 8192},
        {"8k", true, 8192},
        {"1M", true, 1u << 20},
        {"512M", true, 512u << 20},
        {"4G", true, UINT64_C(4) << 30},
        {"2T", true, UINT64_C(2) << 40},
        {"8388607T", true, UINT64_C(8388607) << 40},  // the largest below 2^63
        {"8388608T", false, 0},
        {"9223372036854775807", true, UINT64_C(9223372036854775807)},
        {"9223372036854775808", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"1MB", false, 0},
        {"1KiB", false, 0},
        {"1X", false, 0},
        {"-1", false, 0},
        {"0x10", false, 0},
        {"1.5M", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(parsebytes(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(ParsePartitionType, BytesGuidsAndNamesWithWhatEachStandsFor) {
    const struct {
        const char* text;
        uint8_t mbrtype;
        const char* gpttype;  // nullptr: none
    } cases[] = {
        {"linux", 0x83, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {"swap", 0x82, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
        {"esp", 0xEF, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"basic-data", 0x07, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"root-x86-64", 0x83, "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"},
        {"root-arm64", 0x83, "B921B045-1DF0-41C3-AF44-4C6F280D3FAE"},
        {"0x83", 0x83, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {"0X0c", 0x0C, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"0xb", 0x0B, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"0x8e", 0x8E, nullptr},  // Linux LVM: no GUID stands for the byte here
        {"e6d6d379-f507-44c2-a23c-238f2a3df928", 0, "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    };
    for (const auto& c : cases) {
        // The outputs start with values that would be wrong if left alone: the GUID row has to set
        // the byte to 0, and the 0x8e row has to set `hasgpttype` to false.
        uint8_t mbrtype = 0xFF;
        bool hasgpttype = true;
        Guid gpttype{};
        ASSERT_TRUE(parsepartitiontype(c.text, mbrtype, hasgpttype, gpttype)) << c.text;
        EXPECT_EQ(mbrtype, c.mbrtype) << c.text;
        EXPECT_EQ(hasgpttype, c.gpttype != nullptr) << c.text;
        if (c.gpttype) {
            EXPECT_EQ(formatguid(gpttype), c.gpttype) << c.text;
        }
    }
    // no type at all, an unused record's, the protective MBR's, an extended
    // partition's, the nil GUID, names in another case
    for (const char* text : {"", "0x", "0x0", "0x00", "0xEE", "0x05", "0x0F", "0x85", "0x100", "83", "0xZ1",
                             "00000000-0000-0000-0000-000000000000", "Linux", "ESP", "root", "basic"}) {
        uint8_t mbrtype = 0;
        bool hasgpttype = false;
        Guid gpttype{};
        EXPECT_FALSE(parsepartitiontype(text, mbrtype, hasgpttype, gpttype)) << text;
    }
}

TEST(ReadDefFile, DiskLines) {
    // The name with the umlaut is split into two literals because a \x escape takes in all
    // hexadecimal digits that follow, and the e after \x9F is one. Joined, the bytes are UTF-8.
    // The partition with the path "-" has to give its size right after the type, as there is no
    // file to measure.
    auto r = readtext("partstart 2048\npartalign 4M\ngptentries 1024\n"
                      "partition \"root.ext4\" root-arm64 \"rootfs\"\n"
                      "partition - linux 512M \"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x99\x82\"\n"
                      "partition \"a b.img\" basic-data\n"
                      "raw \"spl.bin\" 8K\nraw \"idb.bin\" 32768\n");
    ASSERT_TRUE(r.ok) << r.printed;
    EXPECT_EQ(r.printed, "partstart: 2048\npartalign: 4M\ngptentries: 1024\npartition: root.ext4\npartition: -\n"
                         "partition: a b.img\nraw: spl.bin\nraw: idb.bin\n");
    const BuildSettings& s = r.settings;
    EXPECT_TRUE(s.haspartstart);
    EXPECT_EQ(s.partstart, 2048u);
    EXPECT_EQ(s.partalign, 4u << 20);
    EXPECT_TRUE(s.hasgptentries);
    EXPECT_EQ(s.gptentrylba, 1024u);
    ASSERT_EQ(s.partitions.size(), 3u);
    EXPECT_EQ(s.partitions[0].path, "root.ext4");
    EXPECT_EQ(formatguid(s.partitions[0].gpttype), "B921B045-1DF0-41C3-AF44-4C6F280D3FAE");
    EXPECT_EQ(s.partitions[0].name, u"rootfs");
    EXPECT_EQ(s.partitions[0].lineno, 4);
    // an empty partition: no path, its size; the name in UTF-16, the emoji
    // as a surrogate pair
    EXPECT_EQ(s.partitions[1].path, "");
    EXPECT_EQ(s.partitions[1].size, 512u << 20);
    EXPECT_EQ(s.partitions[1].mbrtype, 0x83);
    EXPECT_EQ(s.partitions[1].name, u"Gr\u00FC\u00DFe \xD83D\xDE42");
    EXPECT_EQ(s.partitions[2].path, "a b.img");
    EXPECT_EQ(s.partitions[2].mbrtype, 0x07);
    EXPECT_EQ(s.partitions[2].name, u"");
    ASSERT_EQ(s.raws.size(), 2u);
    // 8K comes back as 8192, the same unit rule as for sizes, while digits without a unit are
    // plain bytes.
    EXPECT_EQ((std::pair{s.raws[0].path, s.raws[0].offset}), (std::pair{std::string("spl.bin"), uint64_t{8192}}));
    EXPECT_EQ((std::pair{s.raws[1].path, s.raws[1].offset}), (std::pair{std::string("idb.bin"), uint64_t{32768}}));
    // without the lines
    const BuildSettings none;
    EXPECT_EQ(none.disksize, 0u);
    EXPECT_FALSE(none.haspartstart);
    EXPECT_EQ(none.partalign, 1u << 20);
    EXPECT_FALSE(none.hasgptentries);
}

// A partition line's option words after its name, in any order, and a
// SIZE of - that is rest; an unquoted name that is an option word is the
// option. disksize takes the units of a partition's size.
TEST(ReadDefFile, PartitionOptionsAndDisksize) {
    // An offset of 0 in a row means that no offset word was given, and `hasoffset` is expected
    // from that. In the rows with a file, a bare word after the type is tried as an option first,
    // so size 1G leaves the name empty, while a quoted "size" is the name and the options start
    // behind it.
    const struct {
        const char* line;
        const char* path;
        uint64_t size;
        bool rest;
        uint64_t offset;  // 0: none
        std::u16string name;
    } cases[] = {
        {"partition \"root.ext4\" linux \"rootfs\" size 1G", "root.ext4", UINT64_C(1) << 30, false, 0, u"rootfs"},
        {"partition \"root.ext4\" linux size 1G", "root.ext4", UINT64_C(1) << 30, false, 0, u""},
        {"partition \"root.ext4\" linux size rest", "root.ext4", 0, true, 0, u""},
        {"partition - linux rest \"data\"", "", 0, true, 0, u"data"},
        {"partition - swap 4M offset 2G", "", 4u << 20, false, UINT64_C(2) << 30, u""},
        {"partition \"a\" 0x83 \"n\" offset 1048576 size 3M", "a", 3u << 20, false, 1u << 20, u"n"},
        // a quoted name is the name, whatever its text; a later word wins
        {"partition \"a\" 0x83 \"size\" size 2M size 3M", "a", 3u << 20, false, 0, u"size"},
        {"partition \"a\" 0x83 offset 8K", "a", 0, false, 8192, u""},
    };
    for (const auto& c : cases) {
        auto r = readtext(std::string(c.line) + "\ndisksize 8G\n");
        ASSERT_TRUE(r.ok) << c.line << r.printed;
        // An empty partition is kept with an empty path but printed as the hyphen it was written
        // with, so the expectation has to turn one back into the other.
        EXPECT_EQ(r.printed, std::string("partition: ") + (*c.path ? c.path : "-") + "\ndisksize: 8G\n");
        ASSERT_EQ(r.settings.partitions.size(), 1u);
        const PartitionLine& p = r.settings.partitions[0];
        EXPECT_EQ(p.path, c.path) << c.line;
        // With `rest` the size stays 0, because what is left of the disk is not known while lines
        // are read. A size of 0 without `rest` means the file's own length.
        EXPECT_EQ(p.size, c.size) << c.line;
        EXPECT_EQ(p.rest, c.rest) << c.line;
        EXPECT_EQ(p.hasoffset, c.offset != 0) << c.line;
        EXPECT_EQ(p.offset, c.offset) << c.line;
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(r.settings.disksize, UINT64_C(8) << 30);
        EXPECT_EQ(r.settings.disksizetext, "8G");
    }
}

TEST(ReadDefFile, RefusesBadDiskLines) {
    // As many units as a GPT name has room for, so this name is the longest that is accepted. The
    // rows after it go over by one unit with a further letter and again with a surrogate pair,
    // which counts as two.
    const std::string name36(36, 'n');
    // Partition and raw print their own line before the refusal, the other commands here do not.
    // partstart counts sectors, so it takes no unit, and 4294967296 is the first number that 32
    // bits cannot hold. A lone \xC3 is refused because it opens a two-byte UTF-8 sequence that
    // never gets its second byte.
    const struct {
        std::string line;
        std::string printed;
    } cases[] = {
        {"partstart", "error bad partstart  line 2\n"},
        {"partstart -1", "error bad partstart - line 2\n"},
        {"partstart 1M", "error bad partstart 1M line 2\n"},
        {"partstart 4294967296", "error bad partstart 4294967296 line 2\n"},
        {"partalign 0", "error bad partalign 0 line 2\n"},
        {"partalign 1MB", "error bad partalign 1MB line 2\n"},
        {"gptentries 0x20", "error bad gptentries 0x20 line 2\n"},
        {"partition \"p\"", "partition: p\nerror bad partition type  line 2\n"},
        {"partition \"p\" ext4", "partition: p\nerror bad partition type ext4 line 2\n"},
        {"partition \"p\" 0xEE", "partition: p\nerror bad partition type 0xEE line 2\n"},
        {"partition - linux", "partition: -\nerror bad partition size  line 2\n"},
        {"partition - linux 0", "partition: -\nerror bad partition size 0 line 2\n"},
        {"partition - linux \"512M\"x", "partition: -\nerror bad partition size 512Mx line 2\n"},
        {"partition \"p\" linux \"" + name36 + "\"", "partition: p\n"},
        {"partition \"p\" linux \"" + name36 + "x\"", "partition: p\nerror bad partition name " + name36 + "x line 2\n"},
        // 35 units and a surrogate pair: 37
        {"partition \"p\" linux \"" + name36.substr(1) + "\xF0\x9F\x99\x82\"",
         "partition: p\nerror bad partition name " + name36.substr(1) + "\xF0\x9F\x99\x82 line 2\n"},
        {"partition \"p\" linux \"\xC3\"", "partition: p\nerror bad partition name \xC3 line 2\n"},
        {"partition - linux Rest", "partition: -\nerror bad partition size Rest line 2\n"},
        {"partition \"p\" linux size", "partition: p\nerror bad partition size  line 2\n"},
        {"partition \"p\" linux size 0", "partition: p\nerror bad partition size 0 line 2\n"},
        {"partition \"p\" linux size 1X", "partition: p\nerror bad partition size 1X line 2\n"},
        {"partition \"p\" linux offset -1", "partition: p\nerror bad partition offset -1 line 2\n"},
        {"partition \"p\" linux \"n\" grow", "partition: p\nerror bad partition option grow line 2\n"},
        {"partition \"p\" linux n size 1M x", "partition: p\nerror bad partition option x line 2\n"},
        {"disksize 0", "error bad disksize 0 line 2\n"},
        {"disksize 8GB", "error bad disksize 8GB line 2\n"},
        {"disksize", "error bad disksize  line 2\n"},
        {"raw \"r\"", "raw: r\nerror bad raw offset  line 2\n"},
        {"raw \"r\" 1.5K", "raw: r\nerror bad raw offset 1.5K line 2\n"},
    };
    for (const auto& c : cases) {
        auto r = readtext("o \"x\"\n" + c.line + "\nb \"never\"\n");
        // One row is meant to succeed, the name of exactly 36 units. It is told apart by its
        // expected output having no error line, and then the b line after it must be carried out
        // too.
        const bool accepted = c.printed == "partition: p\n";
        EXPECT_EQ(r.ok, accepted) << c.line;
        EXPECT_EQ(r.printed, "outfile: x\n" + c.printed + (accepted ? "bootsector: never\n" : "")) << c.line;
    }
}

// A partition line's options after its name, in any order; an unquoted
// name that is an option word is the option.
TEST(ReadDefFile, PartitionOptions) {
    // The swap partition is an empty one, so the word after its type is its size and active comes
    // after that as an option. In the third line the same word is quoted and becomes the name. In
    // the last, data is no option word and so is taken as a name without quotes.
    auto r = readtext("partition \"a\" linux \"root\" attrs 0,60,growfs guid \"6D6B6661-7469-6D67-2072-6F6F74667321\"\n"
                      "partition - swap 1M active\n"
                      "partition \"b\" linux \"active\" attrs -\n"
                      "partition \"c\" linux data attrs legacy-bios-bootable,48\n");
    ASSERT_TRUE(r.ok) << r.printed;
    EXPECT_EQ(r.printed, "partition: a\npartition: -\npartition: b\npartition: c\n");
    const auto& p = r.settings.partitions;
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].name, u"root");
    EXPECT_TRUE(p[0].hasattributes);
    // Numbers and names can be mixed in one list, and growfs stands for bit 59. Order does not
    // matter, as the bits are combined by OR.
    EXPECT_EQ(p[0].attributes, (UINT64_C(1) << 0) | (UINT64_C(1) << 60) | (UINT64_C(1) << 59));
    EXPECT_TRUE(p[0].hasguid);
    EXPECT_EQ(formatguid(p[0].guid), "6D6B6661-7469-6D67-2072-6F6F74667321");
    EXPECT_FALSE(p[0].active);
    EXPECT_EQ(p[1].name, u"");
    EXPECT_TRUE(p[1].active);
    EXPECT_FALSE(p[1].hasattributes);
    EXPECT_FALSE(p[1].hasguid);
    EXPECT_EQ(p[2].name, u"active");  // quoted: a name
    EXPECT_FALSE(p[2].active);
    // "attrs -" gives no bits but still counts as given. The flag is what tells it from a line
    // without attrs, since `attributes` is 0 in both cases.
    EXPECT_TRUE(p[2].hasattributes);
    EXPECT_EQ(p[2].attributes, 0u);
    EXPECT_EQ(p[3].name, u"data");
    EXPECT_EQ(p[3].attributes, (UINT64_C(1) << 2) | (UINT64_C(1) << 48));
}

// The four names growfs, read-only, hidden and no-auto are bits 59, 60, 62 and 63, in the top byte
// 0x08 + 0x10 + 0x40 + 0x80 = 0xD8. 3 and 47 are the two ends of the reserved range, 2 and 48
// their accepted neighbours. One reserved bit spoils the whole list, as in 0,47. A number with a
// leading zero or an empty item between commas is bad.
TEST(ParseGptAttributes, NamesAndBitNumbersAndTheReservedBits) {
    const struct {
        const char* text;
        AttrsStatus status;
        uint64_t bits;
        unsigned reserved;
    } cases[] = {
        {"-", AttrsStatus::ok, 0, 0},
        {"0", AttrsStatus::ok, 1, 0},
        {"required,no-block-io,legacy-bios-bootable", AttrsStatus::ok, 7, 0},
        {"growfs,read-only,hidden,no-auto", AttrsStatus::ok, UINT64_C(0xD8) << 56, 0},
        {"48,63", AttrsStatus::ok, (UINT64_C(1) << 48) | (UINT64_C(1) << 63), 0},
        {"2,2", AttrsStatus::ok, 4, 0},
        {"3", AttrsStatus::reserved, 0, 3},
        {"0,47", AttrsStatus::reserved, 0, 47},
        {"64", AttrsStatus::bad, 0, 0},
        {"", AttrsStatus::bad, 0, 0},
        {"0,", AttrsStatus::bad, 0, 0},
        {",0", AttrsStatus::bad, 0, 0},
        {"060", AttrsStatus::bad, 0, 0},
        {"Required", AttrsStatus::bad, 0, 0},
        {"0x1", AttrsStatus::bad, 0, 0},
        {"-,1", AttrsStatus::bad, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t bits = 0;
        unsigned reserved = 0;
        EXPECT_EQ(parsegptattributes(c.text, bits, reserved), c.status) << c.text;
        // Each output is checked just for the status that gives it a meaning: the bits for ok, the
        // bit number for reserved.
        if (c.status == AttrsStatus::ok) {
            EXPECT_EQ(bits, c.bits) << c.text;
        }
        if (c.status == AttrsStatus::reserved) {
            EXPECT_EQ(reserved, c.reserved) << c.text;
        }
    }
}

TEST(ReadDefFile, DiskIdentityAndHybridLines) {
    auto r = readtext("align 4M\ndisksig 0x1234abCD\nhybrid 1 3 2\nvolumeattrs 0,2\n"
                      "volumeguid \"6D6B6661-7469-6D67-2076-6F6C756D6521\"\n");
    ASSERT_TRUE(r.ok) << r.printed;
    EXPECT_EQ(r.printed, "align: 4M\ndisksig: 0x1234abCD\nhybrid: 1 3 2\nvolumeattrs: 0,2\n"
                         "volumeguid: 6D6B6661-7469-6D67-2076-6F6C756D6521\n");
    const BuildSettings& s = r.settings;
    EXPECT_EQ(s.alignbytes, 4u << 20);
    EXPECT_TRUE(s.hasdisksig);
    EXPECT_EQ(s.disksig, 0x1234ABCDu);
    // The order is kept as written and not sorted, because it is the order of the MBR entries.
    // `hybridline` is 3, the line's place in the text, kept since the numbers can be checked
    // against the partitions only after all lines are read.
    EXPECT_EQ(s.hybrid, (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(s.hybridline, 3);
    EXPECT_TRUE(s.hasvolumeattrs);
    // Bits 0 and 2, so 1 + 4.
    EXPECT_EQ(s.volumeattrs, 5u);
    EXPECT_TRUE(s.hasvolumeguid);
    // hybrid alone: the volume; without the lines, nothing
    EXPECT_EQ(readtext("hybrid\n").settings.hybrid, std::vector<uint32_t>{1});
    EXPECT_EQ(readtext("hybrid\n").printed, "hybrid: 1\n");
    const BuildSettings none;
    EXPECT_EQ(none.alignbytes, 0u);
    EXPECT_FALSE(none.hasdisksig || none.hasvolumeattrs || none.hasvolumeguid);
    EXPECT_TRUE(none.hybrid.empty());
    uint32_t value = 0;
    // 0x0 is a signature like any other, so a `disksig` of 0 cannot stand for a definition without
    // the line; `hasdisksig` tells the two apart.
    for (const char* text : {"0x0", "0xFFFFFFFF", "0X1"})
        EXPECT_TRUE(parsedisksig(text, value)) << text;
    for (const char* text : {"0x", "0x123456789", "12345678", "0xG", "x12"})
        EXPECT_FALSE(parsedisksig(text, value)) << text;
    // Both ends of the range are accepted, 512 bytes and 16M. Of the refused ones below, 3K is
    // 3072 and no power of two, 256 and 32M are one doubling outside the range, and 1G has a unit
    // that this value does not take.
    for (const char* text : {"512", "4K", "1M", "16M"})
        EXPECT_TRUE(parsealign(text, value)) << text;
    for (const char* text : {"256", "3K", "32M", "0", "1G", ""})
        EXPECT_FALSE(parsealign(text, value)) << text;
}

// A hybrid MBR has four entries and the 0xEE one takes the first, which leaves room for three
// partitions, so a fourth number is refused. A number given twice is refused at its second
// mention. Dropping the first digit of the GUID or adding one at its end gives the texts that are
// one character too short and too long.
TEST(ReadDefFile, RefusesBadOptionsAndIdentities) {
    const std::string guid = "6D6B6661-7469-6D67-2072-6F6F74667321";
    const struct {
        std::string line;
        std::string printed;
    } cases[] = {
        {"partition \"p\" linux attrs 5", "partition: p\nerror 5 is an attribute bit the standard reserves line 2\n"},
        {"partition \"p\" linux attrs 0,47", "partition: p\nerror 47 is an attribute bit the standard reserves line 2\n"},
        {"partition \"p\" linux attrs 64", "partition: p\nerror bad partition attrs 64 line 2\n"},
        {"partition \"p\" linux attrs", "partition: p\nerror bad partition attrs  line 2\n"},
        {"partition \"p\" linux attrs ro", "partition: p\nerror bad partition attrs ro line 2\n"},
        {"partition \"p\" linux guid \"" + guid.substr(1) + "\"",
         "partition: p\nerror bad partition guid " + guid.substr(1) + " line 2\n"},
        {"partition \"p\" linux guid \"00000000-0000-0000-0000-000000000000\"",
         "partition: p\nerror bad partition guid 00000000-0000-0000-0000-000000000000 line 2\n"},
        {"partition \"p\" linux \"n\" bootable", "partition: p\nerror bad partition option bootable line 2\n"},
        {"volumeattrs 40", "error 40 is an attribute bit the standard reserves line 2\n"},
        {"volumeattrs x", "error bad volume attrs x line 2\n"},
        {"volumeguid \"" + guid + "0\"", "error bad volume guid " + guid + "0 line 2\n"},
        {"disksig 12345678", "error bad disk signature 12345678 line 2\n"},
        {"disksig 0x123456789", "error bad disk signature 0x123456789 line 2\n"},
        {"hybrid 1 2 3 4", "error more than 3 partitions for a hybrid mbr line 2\n"},
        {"hybrid 0", "error bad hybrid 0 line 2\n"},
        {"hybrid 2 2", "error bad hybrid 2 line 2\n"},
        {"hybrid 02", "error bad hybrid 02 line 2\n"},
        {"hybrid x", "error bad hybrid x line 2\n"},
        {"align 3000", "error bad align 3000 line 2\n"},
        {"align 32M", "error bad align 32M line 2\n"},
    };
    for (const auto& c : cases) {
        auto r = readtext("o \"x\"\n" + c.line + "\nb \"never\"\n");
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_EQ(r.printed, "outfile: x\n" + c.printed) << c.line;
    }
    // an active word on a second line
    auto r = readtext("partition - linux 1M active\npartition - linux 1M active\n");
    // An MBR can have one active entry here, so the second active word is refused, and the message
    // names the line of the second one. Both partition lines are printed before it.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.printed, "partition: -\npartition: -\nerror two active partitions line 2\n");
}

TEST(ReadDefFile, ShapeCommands) {
    // Each value is checked by itself as its line is read. Whether they make a volume together is
    // not asked at this point, so the test can set all of them at once.
    auto r = readtext("fat 16\ncluster 4096\nsector 4096\nvolume 32m\nrootentries 224\nnopartition\n");
    ASSERT_TRUE(r.ok) << r.printed;
    EXPECT_EQ(r.printed, "fat: 16\ncluster: 4096\nsector: 4096\nvolume: 32m\nrootentries: 224\nnopartition: on\n");
    EXPECT_EQ(r.settings.fatbits, 16);
    EXPECT_EQ(r.settings.clusterbytes, 4096u);
    EXPECT_EQ(r.settings.sectorbytes, 4096u);
    EXPECT_EQ(r.settings.volumebytes, UINT64_C(32) << 20);
    // The text is kept as written, lower-case unit included, beside the number worked out from it.
    EXPECT_EQ(r.settings.volumetext, "32m");
    EXPECT_EQ(r.settings.rootentries, 224u);
    EXPECT_TRUE(r.settings.nopartition);
    // without them: 0 and off, which the shape reads as its defaults
    auto none = readtext("o \"x\"\n");
    EXPECT_EQ(none.settings.fatbits, 0);
    EXPECT_EQ(none.settings.clusterbytes, 0u);
    EXPECT_EQ(none.settings.volumebytes, 0u);
    EXPECT_FALSE(none.settings.nopartition);
}

TEST(ParseShape, EachValueInItsRange) {
    uint8_t bits = 0;
    for (const char* text : {"12", "16", "32"})
        EXPECT_TRUE(parsefattype(text, bits)) << text;
    for (const char* text : {"13", "0", "012", "", "32x", "-16", "64"})
        EXPECT_FALSE(parsefattype(text, bits)) << text;
    uint32_t bytes = 0;
    // Doubles from 512 up to 32768, which makes seven sizes. The output is compared after the &&
    // and so is read just when the parsing succeeded.
    for (uint32_t size = 512; size <= 32768; size *= 2)
        EXPECT_TRUE(parseclustersize(std::to_string(size), bytes) && bytes == size) << size;
    // Besides sizes that are out of range or no power of two, this refuses a leading zero and any
    // unit: the size is plain decimal digits in one spelling.
    for (const char* text : {"256", "3000", "65536", "0", "01024", "", "1k"})
        EXPECT_FALSE(parseclustersize(text, bytes)) << text;
    EXPECT_TRUE(parsesectorsize("512", bytes) && bytes == 512);
    EXPECT_TRUE(parsesectorsize("4096", bytes) && bytes == 4096);
    // 1024 and 2048 are powers of two between the accepted sizes and are refused all the same, as
    // are neighbours that a check by range would let through.
    for (const char* text : {"1024", "2048", "8192", "0", "", "04096"})
        EXPECT_FALSE(parsesectorsize(text, bytes)) << text;
    uint32_t count = 0;
    // 16 and 65535 are themselves accepted; 15 and 65536, the numbers just outside, are refused
    // below.
    EXPECT_TRUE(parserootentries("16", count) && count == 16);
    EXPECT_TRUE(parserootentries("65535", count) && count == 65535);
    for (const char* text : {"15", "0", "65536", "0224", "", "1e3"})
        EXPECT_FALSE(parserootentries(text, count)) << text;
    // 1440K is 1440 * 1024 = 1,474,560 bytes. 1048575G is 2^50 - 2^30, the largest whole number of
    // G below the limit; one more, 1048576G, is exactly 2^50 and the same size as 1024T, and both
    // are refused. Unlike `parsebytes`, a unit is required here, so a bare 1440 is refused too.
    const struct {
        const char* text;
        uint64_t bytes;
    } volumes[] = {{"1440K", 1440 << 10}, {"1440k", 1440 << 10}, {"32M", 32 << 20}, {"8G", UINT64_C(8) << 30},
                   {"1048575G", UINT64_C(1048575) << 30}, {"1T", UINT64_C(1) << 40}, {"1023t", UINT64_C(1023) << 40}};
    for (const auto& v : volumes) {
        uint64_t got = 0;
        EXPECT_TRUE(parsevolumesize(v.text, got)) << v.text;
        EXPECT_EQ(got, v.bytes) << v.text;
    }
    uint64_t got = 0;
    // no unit, another unit, no digits, none at all, 2^50 bytes or more
    for (const char* text : {"1440", "1440B", "1.44M", "M", "0K", "", "1048576G", "1024T", "1P", "99999999999999999999K"})
        EXPECT_FALSE(parsevolumesize(text, got)) << text;
}

}  // namespace
