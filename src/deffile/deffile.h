// The definition file: one command a line, read into BuildSettings.
#pragma once

#include "record/guid.h"
#include "deffile/depfile.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// What to place, both paths exactly as written: for `file`, a host file
/// and its directory inside the image (empty for the root); for `put`, a
/// host file and its whole image path; for `tree`, a host directory whose
/// contents go into the image directory.
struct FileSpec {
    enum class Kind : uint8_t { file, put, tree };
    std::string file;
    std::string dir;
    Kind kind = Kind::file;
};

/// The file, put and tree lines in their order. A definition may hold a
/// million of them, so each path is kept once, with its NUL, in blocks that
/// never move: the tree points into them for the rest of the run. The lines
/// themselves are held in chunks that go as the tree builder takes them.
class FileSpecList {
public:
    // Both paths exactly as written, NUL bytes and all; each is followed by
    // a NUL of its own.
    struct Line {
        std::string_view file;
        std::string_view dir;
        FileSpec::Kind kind;
    };

    void push_back(const FileSpec& given);
    void push_front(const FileSpec& given);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Line& operator[](size_t i) const;
    const Line& front() const { return (*this)[0]; }

    /// Removes the first line into `line`, letting its chunk go once all of
    /// it is taken; false when there is none left.
    bool takefront(Line& line);

    /// Keeps a copy of `text`, and a NUL after it, beside the paths, for as
    /// long as they stay.
    std::string_view keep(std::string_view text);

private:
    Line line(const FileSpec& given);

    std::deque<std::vector<Line>> chunks_;
    size_t taken_ = 0;  // lines already taken from the first chunk
    size_t count_ = 0;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // the last block's first free byte
    size_t blockfree_ = 0;  // and how many follow it
};

/// BS_VolID without a serial line, so that images are reproducible.
constexpr uint32_t defaultvolumeid = 0xDEADBEEF;

/// An attrib line: the entry at `imagepath`, named as a put line names it,
/// gets exactly the attribute bits `bits` (ATTR_READ_ONLY, ATTR_HIDDEN,
/// ATTR_SYSTEM, ATTR_ARCHIVE).
struct AttribLine {
    std::string imagepath;
    uint8_t bits = 0;
    int lineno = 0;
};

/// The attribute bits of an attrib line's flags: a run of the letters R, H,
/// S and A, or "-" for none. False for anything else.
bool parseattrib(const std::string& flags, uint8_t& bits);

struct BuildSettings {
    std::string bootsector;
    std::string mbr;
    std::string outfile;
    std::string bootmgr;
    uint32_t dataclus = 0;      // requested data clusters, final after sizing
    uint32_t mintotalclus = 0;  // clusters the contents need
    FileSpecList files;
    // every entry's time stamp, in FAT's packed form; 0 without a time line
    uint16_t stampdate = 0;
    uint16_t stamptime = 0;
    std::string label;  // the volume label, 11 bytes; empty without a label line
    bool longnames = false;  // long names for the whole volume
    uint8_t parttype = 0;    // the MBR partition type; 0 without a parttype line (0x0B)
    bool gpt = false;        // a GUID partition table behind a protective MBR
    uint32_t volumeid = defaultvolumeid;  // BS_VolID
    bool hasdiskguid = false;  // a diskguid line gave `diskguid`
    Guid diskguid{};
    std::vector<AttribLine> attribs;  // in their order: a later line for one entry wins
    InputRecord* inputs = nullptr;  // where the inputs read are noted; none without a dependency file
};

/// FAT's packed date and time for "YYYY-MM-DD HH:MM:SS", seconds rounded
/// down to even. `badtime` for any other form, `outofrange` for a date
/// FAT cannot hold (before 1980-01-01, after 2107-12-31) or one that does
/// not exist.
enum class TimeStatus { ok, badtime, outofrange };
TimeStatus parsetimestamp(const std::string& text, uint16_t& date, uint16_t& time);

/// The 11 bytes of a volume label: up to 11 ASCII short-name bytes or
/// blanks, upper-cased, blank-padded. False for an empty, blank-led or
/// longer one, or one with a byte from 0x80 up.
bool makelabel(const std::string& text, std::string& label);

/// The partition type of a parttype line: 0x0B, 0x0C or 0xEF, hexadecimal
/// digits and the x of either case. False for any other text.
bool parseparttype(const std::string& text, uint8_t& type);

/// The volume ID of "XXXX-XXXX", eight hexadecimal digits of either case
/// with a hyphen in the middle, as readers show BS_VolID (its high half
/// first). False for any other text.
bool parseserial(const std::string& text, uint32_t& volumeid);

/// Next token of `line` from `pos`, advancing `pos`: a run of ASCII letters
/// and digits, a double-quoted string (without its quotes), or any other
/// single character. Blanks and tabs in front are skipped; at the end of the
/// line the token is empty.
std::string gettoken(const std::string& line, size_t& pos);

/// The commands for --help, one a line from the reader's own command table:
/// each with its arguments, its one-letter form where it has one, and what
/// it does.
std::string commandusage();

/// Reads a definition file into `settings`, printing each command's line.
/// Returns false after printing the line of the first command it cannot
/// accept, or "could not open" for a file it cannot open.
bool readdeffile(const std::string& path, BuildSettings& settings);

/// The same, from an open stream.
bool readdeffile(std::istream& in, BuildSettings& settings);
