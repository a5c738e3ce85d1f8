// The definition file: one command a line, read into BuildSettings.
#pragma once

#include "host/inputs.h"
#include "record/guid.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

/// Text kept for as long as the store is, in blocks that never move, so
/// that what points into it stays valid however much more is kept.
class TextStore {
public:
    /// Room for n bytes.
    char* allocate(size_t n);
    /// A copy of `text`, NUL bytes and all, with a NUL after it.
    std::string_view keep(std::string_view text);
    /// The blocks taken so far: the room `allocate` gives follows the room
    /// it gave before unless this count grew.
    size_t blockcount() const { return blocks_.size(); }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;  // the last block's first free byte
    size_t blockfree_ = 0;  // and how many follow it
};

/// The file, put and tree lines in their order. A definition may hold a
/// million of them, so each line is kept as a few bytes and its paths, each
/// with a NUL after it, in blocks that never move: the tree points into
/// them for the rest of the run. They are read in order, with a Reader.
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
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    /// Reads the lines from the first to the last.
    class Reader {
    public:
        explicit Reader(const FileSpecList& list) : list_(&list) {}
        /// The next line into `line`; false after the last.
        bool next(Line& line);

    private:
        const FileSpecList* list_;
        size_t run_ = 0;     // of the list's runs, the one being read
        size_t at_ = 0;      // and how far
        std::string_view dir_;  // the line before's, which the next may share
    };

private:
    TextStore store_;
    // Stretches of lines kept one after the other, in their order.
    std::vector<std::pair<const char*, size_t>> runs_;
    std::string_view lastdir_;  // the last line's directory, which the next may share
    size_t count_ = 0;
};

/// The MBR partition types a parttype line may name: each FAT type's own,
/// and the EFI system partition for any.
constexpr uint8_t parttypefat32 = 0x0B;       // FAT32, the type without a parttype line
constexpr uint8_t parttypefat32lba = 0x0C;    // FAT32, read by LBA
constexpr uint8_t parttypeefi = 0xEF;         // EFI system partition
constexpr uint8_t parttypefat12 = 0x01;       // FAT12, the type without a parttype line
constexpr uint8_t parttypefat16small = 0x04;  // FAT16 below 65,536 sectors
constexpr uint8_t parttypefat16 = 0x06;       // FAT16
constexpr uint8_t parttypefat16lba = 0x0E;    // FAT16, read by LBA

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

/// A GPT partition name's room, in UTF-16 units.
constexpr size_t gptnameunits = 36;

/// A partition line: one more partition after the FAT volume, in the
/// order of the lines, holding a host file's bytes, or `size` bytes that
/// nothing is copied into (the path "-"). Its option words may give it a
/// size larger than its file, or the rest of the disk, and a place.
struct PartitionLine {
    std::string path;  // empty for a partition of nothing but its size
    uint64_t size = 0;  // its bytes; 0 for a file's measured length, and with `rest`
    std::string sizetext;  // the size as written; empty where there is none
    bool rest = false;  // the size rest: what is left of the disk up to disksize
    bool hasoffset = false;  // an offset word placed it at byte `offset`
    uint64_t offset = 0;
    std::string offsettext;  // as written
    std::string typetext;  // TYPE as written
    uint8_t mbrtype = 0;   // its MBR type; 0 where it names none
    bool hasgpttype = false;  // its GPT type GUID, where it names one
    Guid gpttype{};
    std::u16string name;  // the GPT partition name
    bool hasattributes = false;  // an attrs word gave `attributes`
    uint64_t attributes = 0;     // the GPT entry's Attributes
    bool hasguid = false;        // a guid word gave `guid`
    Guid guid{};                 // the GPT entry's UniquePartitionGUID
    bool active = false;         // its MBR entry is the active one, in place of the volume's
    int lineno = 0;
};

/// A raw line: a host file's bytes at a byte offset of the image, outside
/// every partition and table.
struct RawLine {
    std::string path;
    uint64_t offset = 0;
    int lineno = 0;
};

/// What a partition line's TYPE gives: an MBR type byte (0x83), a GPT type
/// GUID, or a name that stands for one of each (linux: 0x83 and Linux's
/// file system data GUID). `mbrtype` 0 where there is no MBR byte for it,
/// `hasgpttype` false where there is no GUID. False for any other text.
bool parsepartitiontype(const std::string& text, uint8_t& mbrtype, bool& hasgpttype, Guid& gpttype);

/// What an attrs list gives: `bad` for a word that names no bit, `reserved`
/// for a bit that UEFI keeps for itself (3 to 47), with that bit.
enum class AttrsStatus { ok, bad, reserved };

/// The GPT attribute bits of an attrs list: "-" for none, or names and bit
/// numbers joined by commas: required (0), no-block-io (1),
/// legacy-bios-bootable (2), and of the bits 48 to 63 that a type defines,
/// growfs (59), read-only (60) and no-auto (63) of the Discoverable
/// Partitions and hidden (62) of Microsoft's basic data.
AttrsStatus parsegptattributes(const std::string& text, uint64_t& bits, unsigned& reservedbit);

/// The MBR disk signature of "0xXXXXXXXX": 0x and one to eight hexadecimal
/// digits of either case.
bool parsedisksig(const std::string& text, uint32_t& signature);

/// A count of bytes: decimal digits and an optional K, M, G or T (of either
/// case) for KiB, MiB, GiB, TiB. False for anything else and for values
/// from 2^63 up.
bool parsebytes(const std::string& text, uint64_t& bytes);

/// The definition as read: `readdeffile` fills it, the time of
/// SOURCE_DATE_EPOCH included where the definition has no time line, and
/// nothing changes it afterwards.
struct BuildSettings {
    std::string bootsector;
    std::string mbr;
    std::string outfile;
    std::string bootmgr;
    // The size of each bootmgr line's file, taken as its line was read:
    // each counts toward the volume's size, the last one's again as a file.
    std::vector<uint32_t> bootmgrsizes;
    uint32_t sizemb = 0;  // the smallest volume a size line asks for; 0 without one
    FileSpecList files;
    // every entry's time stamp, in FAT's packed form; 0 without a time line
    uint16_t stampdate = 0;
    uint16_t stamptime = 0;
    std::string label;  // the volume label, 11 bytes; empty without a label line
    bool longnames = false;  // long names for the whole volume
    uint8_t parttype = 0;    // the MBR partition type; 0 without a parttype line
    std::string parttypetext;  // as the parttype line wrote it, and the line's number
    int parttypeline = 0;
    bool gpt = false;        // a GUID partition table behind a protective MBR
    uint32_t volumeid = defaultvolumeid;  // BS_VolID
    bool hasdiskguid = false;  // a diskguid line gave `diskguid`
    Guid diskguid{};
    std::vector<AttribLine> attribs;  // in their order: a later line for one entry wins
    // The disk around the volume.
    bool haspartstart = false;  // a partstart line gave `partstart`
    uint32_t partstart = 0;     // the volume's first sector
    uint64_t partalign = 1u << 20;  // the further partitions start on multiples of these bytes
    bool hasgptentries = false;  // a gptentries line gave `gptentrylba`
    uint64_t gptentrylba = 0;    // the primary GPT entries' first sector
    std::vector<PartitionLine> partitions;
    std::vector<RawLine> raws;
    bool hasdisksig = false;  // a disksig line gave `disksig`, the MBR's bytes 440 to 443
    uint32_t disksig = 0;
    bool hasvolumeattrs = false;  // a volumeattrs line gave the volume's GPT attributes
    uint64_t volumeattrs = 0;
    bool hasvolumeguid = false;  // a volumeguid line gave the volume's partition GUID
    Guid volumeguid{};
    // A hybrid line's partitions, by their GPT numbers (the volume is 1), in
    // the order of their MBR entries after the 0xEE one; empty without one.
    std::vector<uint32_t> hybrid;
    int hybridline = 0;
    uint64_t disksize = 0;  // the image's whole length in bytes; 0 without a disksize line
    std::string disksizetext;  // as the disksize line wrote it
    // The volume's shape: the FAT type (12, 16 or 32), the cluster and
    // sector sizes in bytes, the exact volume size, the fixed root's
    // entries, and a volume without a partition table. 0 where no line
    // sets the value.
    uint8_t fatbits = 0;
    uint32_t clusterbytes = 0;
    uint32_t sectorbytes = 0;
    uint64_t volumebytes = 0;
    std::string volumetext;  // as the volume line wrote it
    uint32_t rootentries = 0;
    bool nopartition = false;
    uint32_t alignbytes = 0;  // an align line's boundary for the data area; 0 without one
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

/// The partition type of a parttype line: one of those above, written
/// 0x0B, 0x0C, 0xEF, 0x01, 0x04, 0x06 or 0x0E, hexadecimal digits and the x
/// of either case. False for any other text. Whether it is the volume's
/// FAT type's is for the volume's shape to tell, once every line is read.
bool parseparttype(const std::string& text, uint8_t& type);

/// The volume ID of "XXXX-XXXX", eight hexadecimal digits of either case
/// with a hyphen in the middle, as readers show BS_VolID (its high half
/// first). False for any other text.
bool parseserial(const std::string& text, uint32_t& volumeid);

/// The FAT type of a fat line: 12, 16 or 32. False for any other text.
bool parsefattype(const std::string& text, uint8_t& bits);

/// A cluster line's size: a power of two from 512 to 32768 bytes.
bool parseclustersize(const std::string& text, uint32_t& bytes);

/// A sector line's size: 512 or 4096 bytes.
bool parsesectorsize(const std::string& text, uint32_t& bytes);

/// A volume line's size: decimal digits and one of the units K, M, G or T
/// (either case), 1 KiB at least, below 2^50 bytes.
bool parsevolumesize(const std::string& text, uint64_t& bytes);

/// An align line's boundary: a power of two from 512 bytes to 16 MiB, in
/// bytes or with K or M.
bool parsealign(const std::string& text, uint32_t& bytes);

/// A rootentries line's count: 16 (a sector of records, room for the boot
/// manager and the label) to 65535, in decimal.
bool parserootentries(const std::string& text, uint32_t& count);

/// True for a file whose size query gave its size; otherwise prints the
/// line of its status ("could not open", "file too large") with `path`.
bool measured(SizeStatus status, const std::string& path);

/// Next token of `line` from `pos`, advancing `pos`: a run of ASCII letters
/// and digits, a double-quoted string (without its quotes), or any other
/// single character. Blanks and tabs in front are skipped; at the end of the
/// line the token is empty.
std::string gettoken(const std::string& line, size_t& pos);

/// A line of the definition as it is read: its text, how far the reading
/// has come, and its number.
struct DefLine {
    const std::string& text;
    size_t pos;
    int lineno;
    /// The line's next token.
    std::string token() { return gettoken(text, pos); }
};

/// A row of the command table: a command's long form, its one-letter form
/// ("" for the commands added later: such a word could already be in use as
/// a file's name), its arguments and what it does as --help shows them, and
/// how its line is read, which prints the command's line or the line of its
/// refusal. A command that sets one value of the definition needs only its
/// row: `path` for a path, `flag` for a switch without arguments, or
/// `parse` for a checked value, refused with "error bad WHAT TEXT line N".
struct CommandRow {
    std::string_view longform;
    std::string_view shortform;
    std::string_view arguments;
    std::string_view summary;
    bool (*read)(const CommandRow& row, DefLine& line, BuildSettings& settings);
    std::string BuildSettings::*path = nullptr;
    bool BuildSettings::*flag = nullptr;
    bool (*parse)(const std::string& text, BuildSettings& settings) = nullptr;
    const char* what = nullptr;
};

/// The command table: a row for every command. A line's first word must
/// match one of a row's forms exactly, letter case included.
extern const CommandRow commandtable[];
extern const size_t commandcount;

/// The commands for --help, one a line from the reader's own command table:
/// each with its arguments, its one-letter form where it has one, and what
/// it does.
std::string commandusage();

/// Refuses a line that needs another the definition lacks: gptentries
/// without gpt. Prints its line and returns false.
bool checkdefinition(const BuildSettings& settings);

/// Reads a definition file into `settings`, printing each command's line,
/// then refuses what `checkdefinition` refuses, then, without a time line,
/// reads the environment's SOURCE_DATE_EPOCH (`readsourcedate`). Returns
/// false after printing the line of the first command it cannot accept, of
/// `checkdefinition`, of a bad SOURCE_DATE_EPOCH, or "could not open" for a
/// file it cannot open.
bool readdeffile(const std::string& path, BuildSettings& settings);

/// The definition's lines alone, from an open stream.
bool readdeffile(std::istream& in, BuildSettings& settings);
