#include "deffile/deffile.h"

#include "host/host.h"
#include "tree/geometry.h"
#include "tree/shortname.h"
#include "tree/tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <string_view>

namespace {

// Largest volume a size command may ask for: the whole image must stay
// below 4 GiB, and 4096 MB would not even fit the cluster count.
constexpr int64_t maxsizemb = 4095;

bool isalnumascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The C library's atoi on a size token, but without its undefined result
// for digits beyond the int range: the value saturates instead, so that an
// over-long number is still seen as out of range.
int64_t parsesize(const std::string& token) {
    size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || (token[i] >= '\t' && token[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (token[i] - '0'), INT64_C(1) << 40);
    return negative ? -value : value;
}

bool setbootmgr(const std::string& path, BuildSettings& settings) {
    settings.bootmgr = path;
    std::printf("bootmgr: %s\n", path.c_str());
    uint32_t size = 0;
    switch (getfilesize(path, size)) {
    case SizeStatus::cannotopen:
        std::printf("could not open %s\n", path.c_str());
        return false;
    case SizeStatus::toolarge:
        std::printf("file too large %s\n", path.c_str());
        return false;
    case SizeStatus::ok:
        break;
    }
    // counted here and once more when the tree is built
    addclusters(settings.mintotalclus, clustersfor(size));
    return true;
}

bool setstamp(const std::string& text, int lineno, BuildSettings& settings) {
    switch (parsetimestamp(text, settings.stampdate, settings.stamptime)) {
    case TimeStatus::badtime:
        std::printf("error bad time %s line %d\n", text.c_str(), lineno);
        return false;
    case TimeStatus::outofrange:
        std::printf("error time out of range %s line %d\n", text.c_str(), lineno);
        return false;
    case TimeStatus::ok:
        break;
    }
    std::printf("time: %s\n", text.c_str());
    return true;
}

bool setlabel(const std::string& text, int lineno, BuildSettings& settings) {
    if (!makelabel(text, settings.label)) {
        std::printf("error bad label %s line %d\n", text.c_str(), lineno);
        return false;
    }
    std::printf("label: %s\n", text.c_str());
    return true;
}

bool setparttype(const std::string& text, int lineno, BuildSettings& settings) {
    if (!parseparttype(text, settings.parttype)) {
        std::printf("error bad partition type %s line %d\n", text.c_str(), lineno);
        return false;
    }
    std::printf("parttype: %s\n", text.c_str());
    return true;
}

bool setserial(const std::string& text, int lineno, BuildSettings& settings) {
    if (!parseserial(text, settings.volumeid)) {
        std::printf("error bad serial %s line %d\n", text.c_str(), lineno);
        return false;
    }
    std::printf("serial: %s\n", text.c_str());
    return true;
}

// All zeros is the nil GUID, which names no disk.
bool isnil(const Guid& guid) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    return std::all_of(bytes, bytes + sizeof guid, [](uint8_t b) { return b == 0; });
}

bool setdiskguid(const std::string& text, int lineno, BuildSettings& settings) {
    if (!parseguid(text, settings.diskguid) || isnil(settings.diskguid)) {
        std::printf("error bad disk guid %s line %d\n", text.c_str(), lineno);
        return false;
    }
    settings.hasdiskguid = true;
    std::printf("diskguid: %s\n", text.c_str());
    return true;
}

// The two paths of a file, put or tree line; its line names the host path.
FileSpec readfilespec(FileSpec::Kind kind, const char* word, const std::string& line, size_t& pos) {
    FileSpec filespec;
    filespec.kind = kind;
    filespec.file = gettoken(line, pos);
    filespec.dir = gettoken(line, pos);
    std::printf("%s: %s\n", word, filespec.file.c_str());
    return filespec;
}

// An image path must end in the name of what it places.
bool hasname(const std::string& imagepath) {
    return !imagepath.empty() && imagepath.back() != '/' && imagepath.back() != '\\';
}

// The next word of a line: the tokens up to the next blank or tab, put
// together ("-R" is the tokens "-" and "R"), and how many there were.
std::string getword(const std::string& line, size_t& pos, size_t& tokens) {
    std::string word = gettoken(line, pos);
    tokens = 1;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') {
        word += gettoken(line, pos);
        ++tokens;
    }
    return word;
}

// An attrib line: the image path as a put line names it, and the flags,
// one token. A refusal names the word that is wrong as written: the flags,
// or a word after them ("R H" is not "RH").
bool setattrib(const std::string& line, size_t& pos, int lineno, BuildSettings& settings) {
    AttribLine attrib;
    attrib.imagepath = gettoken(line, pos);
    size_t tokens = 0;
    const std::string flags = getword(line, pos, tokens);
    std::printf("attrib: %s %s\n", attrib.imagepath.c_str(), flags.c_str());
    const bool flagsok = tokens == 1 && parseattrib(flags, attrib.bits);
    const std::string after = flagsok ? getword(line, pos, tokens) : std::string();
    if (!flagsok || !after.empty()) {
        std::printf("error bad attrib %s line %d\n", flagsok ? after.c_str() : flags.c_str(), lineno);
        return false;
    }
    attrib.lineno = lineno;
    settings.attribs.push_back(std::move(attrib));
    return true;
}

enum class Command {
    bootsector, mbr, outfile, size, bootmgr, file, time, label, longnames, put, tree,
    parttype, gpt, serial, diskguid, attrib, unknown
};

// The command table: the word must match a command's long form or its
// one-letter form exactly, letter case included. Commands added later have
// a long form only: a one-letter word of theirs could already be in use as
// a file's name. The last two columns are the command's line in --help.
struct CommandRow {
    std::string_view longform;
    std::string_view shortform;  // empty: none
    Command command;
    std::string_view arguments;
    std::string_view summary;
};
constexpr CommandRow commands[] = {
    {"bootsector", "b", Command::bootsector, "PATH", "boot sector file, at the partition's start (needed)"},
    {"mbr", "r", Command::mbr, "PATH", "MBR file; the image replaces the output once complete"},
    {"outfile", "o", Command::outfile, "PATH", "the image (needed); without mbr it is updated in place"},
    {"size", "s", Command::size, "MB", "smallest volume size in MB, 0 to 4064 (4065 to 4095: too large)"},
    {"bootmgr", "m", Command::bootmgr, "PATH", "boot manager, the root directory's first entry"},
    {"file", "f", Command::file, "PATH DIR", "a host file into directory DIR of the image"},
    {"time", "", Command::time, "\"YYYY-MM-DD HH:MM:SS\"", "time stamp of every entry"},
    {"label", "", Command::label, "NAME", "volume label"},
    {"longnames", "", Command::longnames, "", "long names for the whole volume"},
    {"put", "", Command::put, "PATH IMAGEPATH", "a host file at a full image path (leading / or \\ is the root)"},
    {"tree", "", Command::tree, "HOSTDIR DIR", "a host directory's contents into DIR (leading / or \\ is the root)"},
    {"parttype", "", Command::parttype, "0x0B|0x0C|0xEF", "partition type: FAT32, FAT32 LBA, EFI system partition"},
    {"gpt", "", Command::gpt, "", "a GUID partition table behind a protective MBR"},
    {"serial", "", Command::serial, "\"XXXX-XXXX\"", "volume ID"},
    {"diskguid", "", Command::diskguid, "\"GUID\"", "the GPT's disk GUID"},
    {"attrib", "", Command::attrib, "IMAGEPATH FLAGS", "exactly the attributes FLAGS (R, H, S, A, or -) for an entry"},
};

Command commandof(const std::string& word) {
    for (const auto& row : commands)
        if (word == row.longform || (!row.shortform.empty() && word == row.shortform))
            return row.command;
    return Command::unknown;
}

// Carries out one line; false after printing why the run must end.
bool runcommand(const std::string& line, int lineno, BuildSettings& settings) {
    size_t pos = 0;
    const std::string cmd = gettoken(line, pos);
    switch (commandof(cmd)) {
    case Command::bootsector:
        settings.bootsector = gettoken(line, pos);
        std::printf("bootsector: %s\n", settings.bootsector.c_str());
        return true;
    case Command::mbr:
        settings.mbr = gettoken(line, pos);
        std::printf("mbr: %s\n", settings.mbr.c_str());
        return true;
    case Command::outfile:
        settings.outfile = gettoken(line, pos);
        std::printf("outfile: %s\n", settings.outfile.c_str());
        return true;
    case Command::size: {
        const std::string token = gettoken(line, pos);
        const int64_t mb = parsesize(token);
        if (mb < 0 || mb > maxsizemb) {
            std::printf("error size out of range %s line %d\n", token.c_str(), lineno);
            return false;
        }
        std::printf("size: %d mb\n", static_cast<int>(mb));
        settings.dataclus = static_cast<uint32_t>(mb) * 1024;
        return true;
    }
    case Command::bootmgr:
        return setbootmgr(gettoken(line, pos), settings);
    case Command::file:
        settings.files.push_back(readfilespec(FileSpec::Kind::file, "file", line, pos));
        return true;
    case Command::time:
        return setstamp(gettoken(line, pos), lineno, settings);
    case Command::label:
        return setlabel(gettoken(line, pos), lineno, settings);
    case Command::longnames:
        settings.longnames = true;
        std::printf("longnames: on\n");
        return true;
    case Command::put: {
        FileSpec filespec = readfilespec(FileSpec::Kind::put, "put", line, pos);
        if (!hasname(filespec.dir)) {
            std::printf("error put without a name %s line %d\n", filespec.dir.c_str(), lineno);
            return false;
        }
        settings.files.push_back(std::move(filespec));
        return true;
    }
    case Command::tree:
        settings.files.push_back(readfilespec(FileSpec::Kind::tree, "tree", line, pos));
        return true;
    case Command::parttype:
        return setparttype(gettoken(line, pos), lineno, settings);
    case Command::gpt:
        settings.gpt = true;
        std::printf("gpt: on\n");
        return true;
    case Command::serial:
        return setserial(gettoken(line, pos), lineno, settings);
    case Command::diskguid:
        return setdiskguid(gettoken(line, pos), lineno, settings);
    case Command::attrib:
        return setattrib(line, pos, lineno, settings);
    case Command::unknown:
        break;
    }
    std::printf("error unkown command %s line %d\n", cmd.c_str(), lineno);
    return false;
}

}  // namespace

TimeStatus parsetimestamp(const std::string& text, uint16_t& date, uint16_t& time) {
    // digits where the form has them, and exactly its separators elsewhere
    static constexpr char form[] = "0000-00-00 00:00:00";
    if (text.size() != sizeof form - 1)
        return TimeStatus::badtime;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '0' ? !digit : text[i] != form[i])
            return TimeStatus::badtime;
    }
    auto number = [&](size_t at, size_t n) {
        int value = 0;
        for (size_t i = at; i < at + n; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    static constexpr int monthdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > monthdays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return TimeStatus::outofrange;
    date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);  // 2-second steps
    return TimeStatus::ok;
}

bool makelabel(const std::string& text, std::string& label) {
    if (text.empty() || text.size() > 11 || text[0] == ' ')
        return false;
    std::string bytes(11, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // bytes from 0x80 up would be read in some code page: ASCII only
        if (c >= 0x80 || (c != ' ' && !isshortchar(c)))
            return false;
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        bytes[i] = static_cast<char>(c);
    }
    label = bytes;
    return true;
}

bool parseparttype(const std::string& text, uint8_t& type) {
    static constexpr struct {
        const char* text;
        uint8_t type;
    } types[] = {{"0x0b", 0x0B}, {"0x0c", 0x0C}, {"0xef", 0xEF}};
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& row : types)
        if (lower == row.text) {
            type = row.type;
            return true;
        }
    return false;
}

bool parseserial(const std::string& text, uint32_t& volumeid) {
    if (text.size() != 9 || text[4] != '-')
        return false;
    uint32_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4)
            continue;
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    volumeid = value;
    return true;
}

bool parseattrib(const std::string& flags, uint8_t& bits) {
    static constexpr struct {
        char letter;
        uint8_t bit;
    } letters[] = {{'R', ATTR_READ_ONLY}, {'H', ATTR_HIDDEN}, {'S', ATTR_SYSTEM}, {'A', ATTR_ARCHIVE}};
    bits = 0;
    if (flags == "-")
        return true;
    for (const char c : flags) {
        const auto* row = std::find_if(std::begin(letters), std::end(letters), [c](const auto& r) { return r.letter == c; });
        if (row == std::end(letters))
            return false;
        bits |= row->bit;
    }
    return !flags.empty();
}

std::string gettoken(const std::string& line, size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos >= line.size())
        return std::string();
    const size_t start = pos;
    if (isalnumascii(static_cast<unsigned char>(line[pos]))) {
        while (pos < line.size() && isalnumascii(static_cast<unsigned char>(line[pos])))
            ++pos;
        return line.substr(start, pos - start);
    }
    if (line[pos] == '"') {
        // no escapes: the string runs to the next quote or the line's end
        const size_t close = line.find('"', start + 1);
        if (close == std::string::npos) {
            pos = line.size();
            return line.substr(start + 1);
        }
        pos = close + 1;
        return line.substr(start + 1, close - start - 1);
    }
    ++pos;
    return line.substr(start, 1);
}

bool readdeffile(std::istream& in, BuildSettings& settings) {
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // a CR LF line end reads as LF
        if (!runcommand(line, lineno, settings))
            return false;
    }
    return true;
}

bool readdeffile(const std::string& path, BuildSettings& settings) {
    std::ifstream in;
    if (isregularfile(path))
        in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        std::printf("could not open %s\n", path.c_str());
        return false;
    }
    noteinput(settings.inputs, path);
    return readdeffile(in, settings);
}

std::string commandusage() {
    std::string text;
    for (const auto& row : commands) {
        std::string form = "  " + std::string(row.longform);
        if (!row.arguments.empty())
            form += " " + std::string(row.arguments);
        // the summaries line up in one column; a longer form pushes its own on
        constexpr size_t column = 23;
        form.resize(std::max(column, form.size() + 2), ' ');
        if (!row.shortform.empty())
            form += "(" + std::string(row.shortform) + ") ";
        text += form + std::string(row.summary) + "\n";
    }
    return text;
}

std::string_view FileSpecList::keep(std::string_view text) {
    constexpr size_t blocksize = 64 * 1024;
    const size_t need = text.size() + 1;
    if (need > blockfree_) {
        // a path longer than a block gets one of its own
        const size_t size = std::max(blocksize, need);
        blocks_.push_back(std::make_unique<char[]>(size));
        next_ = blocks_.back().get();
        blockfree_ = size;
    }
    char* kept = next_;
    if (!text.empty())
        std::memcpy(kept, text.data(), text.size());
    kept[text.size()] = '\0';
    next_ += need;
    blockfree_ -= need;
    return std::string_view(kept, text.size());
}

namespace {
// lines a chunk holds: large enough to come straight from the system and
// go back to it when freed
constexpr size_t linesperchunk = 32 * 1024;
}  // namespace

FileSpecList::Line FileSpecList::line(const FileSpec& given) {
    // consecutive lines into one directory share its text
    const Line* last = chunks_.empty() || chunks_.back().empty() ? nullptr : &chunks_.back().back();
    const std::string_view dir = last && last->dir == given.dir ? last->dir : keep(given.dir);
    return Line{keep(given.file), dir, given.kind};
}

void FileSpecList::push_back(const FileSpec& given) {
    const Line added = line(given);
    if (chunks_.empty() || chunks_.back().size() == linesperchunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(linesperchunk);
    }
    chunks_.back().push_back(added);
    ++count_;
}

void FileSpecList::push_front(const FileSpec& given) {
    const Line added = line(given);
    if (taken_ > 0) {
        chunks_.front()[--taken_] = added;
    } else {
        chunks_.emplace_front(1, added);
    }
    ++count_;
}

const FileSpecList::Line& FileSpecList::operator[](size_t i) const {
    i += taken_;
    auto chunk = chunks_.begin();
    while (i >= chunk->size())
        i -= (chunk++)->size();
    return (*chunk)[i];
}

bool FileSpecList::takefront(Line& line) {
    if (count_ == 0)
        return false;
    line = chunks_.front()[taken_++];
    --count_;
    if (taken_ == chunks_.front().size()) {
        chunks_.pop_front();
        taken_ = 0;
    }
    return true;
}
