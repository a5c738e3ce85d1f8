#include "deffile/deffile.h"

#include "deffile/sourcedate.h"
#include "host/host.h"
#include "record/dirent.h"
#include "record/partition.h"
#include "report/report.h"
#include "text/utf8.h"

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

// The ranges are spelled out so that no locale can widen them. A byte from 0x80 up is outside
// them, so gettoken makes each such byte a token of its own unless the text is quoted.
bool isalnumascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The C library's atoi on a size token, but without its undefined result
// for digits beyond the int range: the value saturates instead, so that an
// over-long number is still seen as out of range.
int64_t parsesize(const std::string& token) {
    // The white space atoi skips: the blank and the codes from tab to carriage return. gettoken
    // has dropped leading blanks and tabs already, so this matters for a quoted token.
    size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || (token[i] >= '\t' && token[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    // The cap of 2^40 is applied at each digit, so the next step computes at most 10 * 2^40 + 9
    // and cannot overflow, however long the number is. Once reached, the cap holds for all further
    // digits and lies far above maxsizemb. As with atoi, text without digits gives 0, and what
    // follows the digits is ignored.
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (token[i] - '0'), INT64_C(1) << 40);
    return negative ? -value : value;
}

// The readers of the command table's rows.

bool readpath(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    std::string& path = settings.*row.path;
    path = line.token();
    reportline("%.*s: %s\n", static_cast<int>(row.longform.size()), row.longform.data(), path.c_str());
    return true;
}

bool readflag(const CommandRow& row, DefLine&, BuildSettings& settings) {
    settings.*row.flag = true;
    reportline("%.*s: on\n", static_cast<int>(row.longform.size()), row.longform.data());
    return true;
}

bool readvalue(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    const std::string text = line.token();
    if (!row.parse(text, settings)) {
        reportline("error bad %s %s line %d\n", row.what, text.c_str(), line.lineno);
        return false;
    }
    reportline("%.*s: %s\n", static_cast<int>(row.longform.size()), row.longform.data(), text.c_str());
    return true;
}

// The line's number too: whether the type is the volume's own is known
// only once a later fat line has been read.
bool readparttype(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    settings.parttypeline = line.lineno;
    return readvalue(row, line, settings);
}

bool readsize(const CommandRow&, DefLine& line, BuildSettings& settings) {
    const std::string token = line.token();
    const int64_t mb = parsesize(token);
    if (mb < 0 || mb > maxsizemb) {
        reportline("error size out of range %s line %d\n", token.c_str(), line.lineno);
        return false;
    }
    reportline("size: %d mb\n", static_cast<int>(mb));
    settings.sizemb = static_cast<uint32_t>(mb);
    return true;
}

bool readbootmgr(const CommandRow&, DefLine& line, BuildSettings& settings) {
    settings.bootmgr = line.token();
    reportline("bootmgr: %s\n", settings.bootmgr.c_str());
    // Measured here, where its line is printed, and once more when the tree
    // is built: a file that cannot be measured ends the run before the lines
    // that follow.
    uint32_t size = 0;
    if (!measured(getfilesize(settings.bootmgr, size), settings.bootmgr))
        return false;
    settings.bootmgrsizes.push_back(size);
    return true;
}

bool readtime(const CommandRow&, DefLine& line, BuildSettings& settings) {
    const std::string text = line.token();
    switch (parsetimestamp(text, settings.stampdate, settings.stamptime)) {
    case TimeStatus::badtime:
        reportline("error bad time %s line %d\n", text.c_str(), line.lineno);
        return false;
    case TimeStatus::outofrange:
        reportline("error time out of range %s line %d\n", text.c_str(), line.lineno);
        return false;
    case TimeStatus::ok:
        break;
    }
    reportline("time: %s\n", text.c_str());
    return true;
}

// All zeros is the nil GUID, which names no disk.
bool isnil(const Guid& guid) {
    // Compares the object's bytes and not its fields, so it relies on Guid having no padding
    // between them.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    return std::all_of(bytes, bytes + sizeof guid, [](uint8_t b) { return b == 0; });
}

// The two paths of a file, put or tree line; its line names the host path.
FileSpec readfilespec(FileSpec::Kind kind, const CommandRow& row, DefLine& line) {
    FileSpec filespec;
    filespec.kind = kind;
    filespec.file = line.token();
    filespec.dir = line.token();
    reportline("%.*s: %s\n", static_cast<int>(row.longform.size()), row.longform.data(), filespec.file.c_str());
    return filespec;
}

// Lines add up in the order they are given. An empty DIR is let through here; of the readers that
// use readfilespec, readput alone tests the second path.
bool readfile(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    settings.files.push_back(readfilespec(FileSpec::Kind::file, row, line));
    return true;
}

bool readtree(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    settings.files.push_back(readfilespec(FileSpec::Kind::tree, row, line));
    return true;
}

// An image path must end in the name of what it places.
bool hasname(const std::string& imagepath) {
    // Both separators count, so "/EFI/" and "EFI\\" are refused as an empty path is, while
    // "/EFI/A.TXT" passes.
    return !imagepath.empty() && imagepath.back() != '/' && imagepath.back() != '\\';
}

bool readput(const CommandRow& row, DefLine& line, BuildSettings& settings) {
    const FileSpec filespec = readfilespec(FileSpec::Kind::put, row, line);
    if (!hasname(filespec.dir)) {
        reportline("error put without a name %s line %d\n", filespec.dir.c_str(), line.lineno);
        return false;
    }
    settings.files.push_back(filespec);
    return true;
}

// The next word of a line: the tokens up to the next blank or tab, put
// together ("-R" is the tokens "-" and "R"), and how many there were.
std::string getword(DefLine& line, size_t& tokens) {
    // gettoken splits at each character that is neither letter nor digit, so a GUID without quotes
    // arrives in nine pieces that are joined again here. The loop goes on only while the position
    // is at something other than a blank or tab, so token has nothing to skip and each round moves
    // forward. At the line's end the word is empty and the count is still 1.
    std::string word = line.token();
    tokens = 1;
    while (line.pos < line.text.size() && line.text[line.pos] != ' ' && line.text[line.pos] != '\t') {
        word += line.token();
        ++tokens;
    }
    return word;
}

// An attrib line: the image path as a put line names it, and the flags,
// one token. A refusal names the word that is wrong as written: the flags,
// or a word after them ("R H" is not "RH").
bool readattrib(const CommandRow&, DefLine& line, BuildSettings& settings) {
    AttribLine attrib;
    attrib.imagepath = line.token();
    size_t tokens = 0;
    const std::string flags = getword(line, tokens);
    reportline("attrib: %s %s\n", attrib.imagepath.c_str(), flags.c_str());
    const bool flagsok = tokens == 1 && parseattrib(flags, attrib.bits);
    const std::string after = flagsok ? getword(line, tokens) : std::string();
    if (!flagsok || !after.empty()) {
        reportline("error bad attrib %s line %d\n", flagsok ? after.c_str() : flags.c_str(), line.lineno);
        return false;
    }
    attrib.lineno = line.lineno;
    settings.attribs.push_back(std::move(attrib));
    return true;
}

// A decimal count without sign or suffix, up to `max`.
bool parsecount(const std::string& text, uint64_t max, uint64_t& value) {
    // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum cannot overflow
    // before it is compared with max. Leading zeros count towards the nineteen. After a false
    // result value may still have been changed, to a partial number or to one above max.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

// The line of an attrs list that cannot be: a word that names no bit, or a
// bit UEFI reserves.
bool refuseattrs(AttrsStatus status, const std::string& text, unsigned bit, const char* what, int lineno) {
    if (status == AttrsStatus::reserved)
        reportline("error %u is an attribute bit the standard reserves line %d\n", bit, lineno);
    else
        reportline("error bad %s %s line %d\n", what, text.c_str(), lineno);
    return false;
}

// A partition's size as written: bytes with an optional unit, above 0,
// or rest.
bool readpartitionsize(const std::string& text, PartitionLine& partition) {
    partition.sizetext = text;
    partition.rest = text == "rest";
    if (partition.rest) {
        partition.size = 0;
        return true;
    }
    return parsebytes(text, partition.size) && partition.size != 0;
}

// The option words a partition line may end with, after its name, each
// with the reader of what follows it (the partitions before it in
// `settings`): false after the line of a refusal.
struct PartitionOption {
    const char* word;
    bool (*read)(DefLine& line, PartitionLine& partition, const BuildSettings& settings);
};

constexpr PartitionOption partitionoptions[] = {
    // active: its MBR entry is the active one, in place of the volume's
    {"active",
     [](DefLine& line, PartitionLine& partition, const BuildSettings& settings) {
         // one active entry: MBR boot code boots the first it finds, or refuses two
         const bool another = std::any_of(settings.partitions.begin(), settings.partitions.end(),
                                          [](const PartitionLine& p) { return p.active; });
         if (another) {
             reportline("error two active partitions line %d\n", line.lineno);
             return false;
         }
         partition.active = true;
         return true;
     }},
    // attrs LIST: the GPT entry's attribute bits
    {"attrs",
     [](DefLine& line, PartitionLine& partition, const BuildSettings&) {
         size_t tokens = 0;
         const std::string list = getword(line, tokens);
         unsigned bit = 0;
         const AttrsStatus status = parsegptattributes(list, partition.attributes, bit);
         if (status != AttrsStatus::ok)
             return refuseattrs(status, list, bit, "partition attrs", line.lineno);
         partition.hasattributes = true;
         return true;
     }},
    // guid "GUID": the GPT entry's own GUID
    {"guid",
     [](DefLine& line, PartitionLine& partition, const BuildSettings&) {
         size_t tokens = 0;
         const std::string text = getword(line, tokens);
         if (!parseguid(text, partition.guid) || isnil(partition.guid)) {
             reportline("error bad partition guid %s line %d\n", text.c_str(), line.lineno);
             return false;
         }
         partition.hasguid = true;
         return true;
     }},
    // size SIZE|rest: the partition's bytes, its file's and more
    {"size",
     [](DefLine& line, PartitionLine& partition, const BuildSettings&) {
         size_t tokens = 0;
         const std::string text = getword(line, tokens);
         if (readpartitionsize(text, partition))
             return true;
         reportline("error bad partition size %s line %d\n", text.c_str(), line.lineno);
         return false;
     }},
    // offset OFFSET: its first byte, in place of the next boundary
    {"offset",
     [](DefLine& line, PartitionLine& partition, const BuildSettings&) {
         size_t tokens = 0;
         partition.offsettext = getword(line, tokens);
         partition.hasoffset = parsebytes(partition.offsettext, partition.offset);
         if (partition.hasoffset)
             return true;
         reportline("error bad partition offset %s line %d\n", partition.offsettext.c_str(), line.lineno);
         return false;
     }},
};

const PartitionOption* findpartitionoption(const std::string& word) {
    for (const PartitionOption& option : partitionoptions)
        if (word == option.word)
            return &option;
    return nullptr;
}

// The option words after a partition line's name, in any order; a later
// one wins. False after the line of a word it cannot take.
bool readpartitionoptions(DefLine& line, PartitionLine& partition, const BuildSettings& settings) {
    size_t tokens = 0;
    for (std::string word = getword(line, tokens); !word.empty(); word = getword(line, tokens)) {
        const PartitionOption* option = findpartitionoption(word);
        if (option == nullptr) {
            reportline("error bad partition option %s line %d\n", word.c_str(), line.lineno);
            return false;
        }
        if (!option->read(line, partition, settings))
            return false;
    }
    return true;
}

// A partition line: PATH TYPE ["NAME"], or - TYPE SIZE ["NAME"] for a
// partition that nothing is copied into, then its option words. An
// unquoted name that is an option word is the option.
bool readpartition(const CommandRow&, DefLine& line, BuildSettings& settings) {
    PartitionLine partition;
    partition.lineno = line.lineno;
    partition.path = line.token();
    reportline("partition: %s\n", partition.path.c_str());
    size_t tokens = 0;
    partition.typetext = getword(line, tokens);
    if (!parsepartitiontype(partition.typetext, partition.mbrtype, partition.hasgpttype, partition.gpttype)) {
        reportline("error bad partition type %s line %d\n", partition.typetext.c_str(), line.lineno);
        return false;
    }
    if (partition.path == "-") {
        partition.path.clear();
        const std::string size = getword(line, tokens);
        if (!readpartitionsize(size, partition)) {
            reportline("error bad partition size %s line %d\n", size.c_str(), line.lineno);
            return false;
        }
    }
    const size_t beforename = line.pos;
    const size_t at = line.text.find_first_not_of(" \t", beforename);
    const bool quoted = at != std::string::npos && line.text[at] == '"';
    const std::string name = line.token();
    if (!quoted && findpartitionoption(name) != nullptr) {
        line.pos = beforename;
    } else if (!utf8to16(name, partition.name) || partition.name.size() > gptnameunits) {
        reportline("error bad partition name %s line %d\n", name.c_str(), line.lineno);
        return false;
    }
    if (!readpartitionoptions(line, partition, settings))
        return false;
    settings.partitions.push_back(std::move(partition));
    return true;
}

// A volumeattrs line: the FAT volume's GPT attributes, as a partition
// line's attrs word gives them.
bool readvolumeattrs(const CommandRow&, DefLine& line, BuildSettings& settings) {
    size_t tokens = 0;
    const std::string list = getword(line, tokens);
    unsigned bit = 0;
    const AttrsStatus status = parsegptattributes(list, settings.volumeattrs, bit);
    if (status != AttrsStatus::ok)
        return refuseattrs(status, list, bit, "volume attrs", line.lineno);
    settings.hasvolumeattrs = true;
    reportline("volumeattrs: %s\n", list.c_str());
    return true;
}

// A hybrid line: the GPT numbers of up to three partitions, the volume (1)
// without any, each once.
bool readhybrid(const CommandRow&, DefLine& line, BuildSettings& settings) {
    constexpr size_t hybridmost = 3;  // beside the 0xEE entry
    std::vector<uint32_t> numbers;
    size_t tokens = 0;
    for (std::string word = getword(line, tokens); !word.empty(); word = getword(line, tokens)) {
        uint64_t number = 0;
        if (!parsecount(word, UINT32_MAX, number) || number == 0 || word[0] == '0' ||
            std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
            reportline("error bad hybrid %s line %d\n", word.c_str(), line.lineno);
            return false;
        }
        if (numbers.size() == hybridmost) {
            reportline("error more than %u partitions for a hybrid mbr line %d\n", static_cast<unsigned>(hybridmost),
                        line.lineno);
            return false;
        }
        numbers.push_back(static_cast<uint32_t>(number));
    }
    if (numbers.empty())
        numbers.push_back(1);
    std::string shown;
    for (const uint32_t number : numbers)
        shown += (shown.empty() ? "" : " ") + std::to_string(number);
    reportline("hybrid: %s\n", shown.c_str());
    settings.hybrid = std::move(numbers);
    settings.hybridline = line.lineno;
    return true;
}

bool readraw(const CommandRow&, DefLine& line, BuildSettings& settings) {
    RawLine raw;
    raw.lineno = line.lineno;
    raw.path = line.token();
    reportline("raw: %s\n", raw.path.c_str());
    size_t tokens = 0;
    const std::string offset = getword(line, tokens);
    if (!parsebytes(offset, raw.offset)) {
        reportline("error bad raw offset %s line %d\n", offset.c_str(), line.lineno);
        return false;
    }
    settings.raws.push_back(std::move(raw));
    return true;
}

// Carries out one line; false after printing why the run must end.
bool runcommand(const std::string& text, int lineno, BuildSettings& settings) {
    DefLine line{text, 0, lineno};
    const std::string word = line.token();
    for (size_t i = 0; i < commandcount; ++i) {
        const CommandRow& row = commandtable[i];
        if (word == row.longform || (!row.shortform.empty() && word == row.shortform))
            return row.read(row, line, settings);
    }
    reportline("error unkown command %s line %d\n", word.c_str(), lineno);
    return false;
}

}  // namespace

const CommandRow commandtable[] = {
    {"bootsector", "b", "PATH", "boot sector file, at the partition's start (needed)", readpath,
     &BuildSettings::bootsector},
    {"mbr", "r", "PATH", "MBR file; the image replaces the output once complete", readpath, &BuildSettings::mbr},
    {"outfile", "o", "PATH", "the image (needed); without mbr it is updated in place", readpath,
     &BuildSettings::outfile},
    {"size", "s", "MB", "smallest volume size in MB, 0 to 4064 (4065 to 4095: too large)", readsize},
    {"bootmgr", "m", "PATH", "boot manager, the root directory's first entry", readbootmgr},
    {"file", "f", "PATH DIR", "a host file into directory DIR of the image", readfile},
    {"time", "", "\"YYYY-MM-DD HH:MM:SS\"", "time stamp of every entry", readtime},
    {"label", "", "NAME", "volume label", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return makelabel(text, settings.label); }, "label"},
    {"longnames", "", "", "long names for the whole volume", readflag, nullptr, &BuildSettings::longnames},
    {"put", "", "PATH IMAGEPATH", "a host file at a full image path (leading / or \\ is the root)", readput},
    {"tree", "", "HOSTDIR DIR", "a host directory's contents into DIR (leading / or \\ is the root)", readtree},
    {"parttype", "", "TYPE", "the volume's type: 0x0B, 0x0C (FAT32), 0x01 (FAT12), 0x04, 0x06, 0x0E (FAT16), 0xEF (ESP)",
     readparttype,
     nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         settings.parttypetext = text;
         return parseparttype(text, settings.parttype);
     },
     "partition type"},
    {"gpt", "", "", "a GUID partition table behind a protective MBR", readflag, nullptr, &BuildSettings::gpt},
    {"serial", "", "\"XXXX-XXXX\"", "volume ID", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parseserial(text, settings.volumeid); }, "serial"},
    {"diskguid", "", "\"GUID\"", "the GPT's disk GUID", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         return settings.hasdiskguid = parseguid(text, settings.diskguid) && !isnil(settings.diskguid);
     },
     "disk guid"},
    {"attrib", "", "IMAGEPATH FLAGS", "exactly the attributes FLAGS (R, H, S, A, or -) for an entry", readattrib},
    {"fat", "", "12|16|32", "the FAT type; FAT32 without it", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parsefattype(text, settings.fatbits); },
     "fat type"},
    {"cluster", "", "BYTES",
     "cluster size, a power of two from 512 to 32768; 1024 without it, a sector if larger, or by volume", readvalue,
     nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parseclustersize(text, settings.clusterbytes); },
     "cluster size"},
    {"sector", "", "512|4096", "logical sector size of the disk; 512 without it", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parsesectorsize(text, settings.sectorbytes); },
     "sector size"},
    {"volume", "", "SIZE", "the volume's exact size, with a unit K, M, G or T (1440K, 32M, 8G); wins over size",
     readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         settings.volumetext = text;
         return parsevolumesize(text, settings.volumebytes);
     },
     "volume size"},
    {"rootentries", "", "N", "FAT12 and FAT16: entries of the fixed root directory; 512 without it", readvalue,
     nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parserootentries(text, settings.rootentries); },
     "root entries"},
    {"nopartition", "", "", "no partition table: the volume from sector 0, as on a floppy", readflag, nullptr,
     &BuildSettings::nopartition},
    {"partstart", "", "SECTOR", "the FAT volume's first sector (at byte 65536 without the line)", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         uint64_t sector = 0;
         settings.haspartstart = parsecount(text, UINT32_MAX, sector);
         settings.partstart = static_cast<uint32_t>(sector);
         return settings.haspartstart;
     },
     "partstart"},
    {"partition", "", "PATH TYPE [NAME] [OPTION...]",
     "a further partition holding a host file (PATH - and a SIZE: empty); options size SIZE|rest, offset OFFSET, "
     "active, attrs LIST, guid \"GUID\"",
     readpartition},
    {"partalign", "", "BYTES", "the further partitions' boundary (1M without the line)", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         return parsebytes(text, settings.partalign) && settings.partalign > 0;
     },
     "partalign"},
    {"raw", "", "PATH OFFSET", "a host file's bytes at a byte offset of the image, outside every partition", readraw},
    {"gptentries", "", "LBA", "with gpt, the first sector of the primary GPT entries (2 without the line)", readvalue, nullptr,
     nullptr,
     [](const std::string& text, BuildSettings& settings) {
         return settings.hasgptentries = parsecount(text, UINT32_MAX, settings.gptentrylba);
     },
     "gptentries"},
    {"align", "", "BYTES", "the data area's boundary beside the cluster size and 4 KiB, a power of two to 16M",
     readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) { return parsealign(text, settings.alignbytes); }, "align"},
    {"disksig", "", "0xXXXXXXXX", "the MBR's disk signature, its bytes 440 to 443", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         return settings.hasdisksig = parsedisksig(text, settings.disksig);
     },
     "disk signature"},
    {"hybrid", "", "[N...]", "with gpt, MBR entries for up to three partitions beside the 0xEE one (1: the volume)",
     readhybrid},
    {"volumeattrs", "", "LIST", "with gpt, the volume's attribute bits; legacy-bios-bootable without the line",
     readvolumeattrs},
    {"volumeguid", "", "\"GUID\"", "with gpt, the volume's partition GUID", readvalue, nullptr, nullptr,
     [](const std::string& text, BuildSettings& settings) {
         return settings.hasvolumeguid = parseguid(text, settings.volumeguid) && !isnil(settings.volumeguid);
     },
     "volume guid"},
    {"disksize", "", "SIZE", "the image's whole length (2G); the last partition may take the rest", readvalue, nullptr,
     nullptr,
     [](const std::string& text, BuildSettings& settings) {
         settings.disksizetext = text;
         return parsebytes(text, settings.disksize) && settings.disksize != 0;
     },
     "disksize"},
};
// Taken from the array itself, so a new row reaches runcommand and commandusage without a further
// change.
const size_t commandcount = std::size(commandtable);

bool measured(SizeStatus status, const std::string& path) {
    static constexpr struct {
        SizeStatus status;
        const char* line;
    } refusals[] = {
        {SizeStatus::cannotopen, "could not open %s\n"},
        {SizeStatus::toolarge, "file too large %s\n"},
    };
    for (const auto& refusal : refusals) {
        if (refusal.status == status) {
            reportline(refusal.line, path.c_str());
            return false;
        }
    }
    return true;
}

TimeStatus parsetimestamp(const std::string& text, uint16_t& date, uint16_t& time) {
    // digits where the form has them, and exactly its separators elsewhere
    static constexpr char form[] = "0000-00-00 00:00:00";
    // sizeof counts the terminator too, hence the - 1: exactly 19 characters. All the fixed
    // positions used below rely on this.
    if (text.size() != sizeof form - 1)
        return TimeStatus::badtime;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '0' ? !digit : text[i] != form[i])
            return TimeStatus::badtime;
    }
    // Needs no test of its own, since the loop above has proved that each position it is given
    // holds a digit.
    auto number = [&](size_t at, size_t n) {
        int value = 0;
        for (size_t i = at; i < at + n; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // February is listed with 29 days, and the leap year test below takes the last one away in
    // common years. By that test 2000 is a leap year and 2100 is not.
    static constexpr int monthdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is tested before it is used as an index; || stops at the first true term, so month
    // 0 or 13 cannot reach outside monthdays. The years are the 128 that the date's seven year
    // bits can hold.
    if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 || day > monthdays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
        return TimeStatus::outofrange;
    // Year since 1980 in the top seven bits, then four for the month and five for the day:
    // 2024-03-15 is 44 << 9 | 3 << 5 | 15 = 0x586F.
    date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    // 13:45:31 is 13 << 11 | 45 << 5 | 15 = 0x6DAF; the odd second is lost.
    time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);  // 2-second steps
    return TimeStatus::ok;
}

// A volume label is a field of 11 bytes filled up with blanks, so DATA becomes DATA and seven
// blanks. The result is built aside and assigned at the end, so a refusal leaves label unchanged.
bool makelabel(const std::string& text, std::string& label) {
    if (text.empty() || text.size() > 11 || text[0] == ' ')
        return false;
    std::string bytes(11, ' ');
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast a char may be signed, and bytes from 0x80 up would be negative and slip
        // past the comparison below.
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

// Compares spellings, not numbers: "0XEF" matches once it is in lower case, but "0xb" does not,
// because the table has two digits. Whether the type suits the volume's FAT type is not decided
// here.
bool parseparttype(const std::string& text, uint8_t& type) {
    static constexpr struct {
        const char* text;
        uint8_t type;
    } types[] = {{"0x0b", parttypefat32},      {"0x0c", parttypefat32lba},   {"0xef", parttypeefi},
                 {"0x01", parttypefat12},      {"0x04", parttypefat16small}, {"0x06", parttypefat16},
                 {"0x0e", parttypefat16lba}};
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

namespace {

// The names a partition line's TYPE may give, with the MBR type and the GPT
// type GUID each stands for (gdisk's codes are the MBR byte times 0x100).
constexpr struct {
    // Matched exactly as spelled, in lower case: "ESP" is not found here and then fails as a byte
    // and as a GUID too.
    const char* name;
    uint8_t mbrtype;
    const char* gpttype;
} partitiontypes[] = {
    {"linux", 0x83, gpttype::linuxdata},
    {"swap", 0x82, gpttype::linuxswap},
    {"esp", 0xEF, gpttype::esp},
    {"basic-data", 0x07, gpttype::basicdata},
    {"root-x86-64", 0x83, gpttype::rootx8664},
    {"root-arm64", 0x83, gpttype::rootarm64},
};

// The GPT type an MBR byte stands for, where there is one.
constexpr struct {
    uint8_t mbrtype;
    const char* gpttype;
} mbrtogpt[] = {
    {0x83, gpttype::linuxdata}, {0x82, gpttype::linuxswap}, {0xEF, gpttype::esp},
    {0x07, gpttype::basicdata}, {0x0B, gpttype::basicdata}, {0x0C, gpttype::basicdata},
};

// An MBR type byte, 0x followed by one or two hexadecimal digits: not 0
// (an unused record), 0xEE (a protective MBR's) or an extended
// partition's (0x05, 0x0F, 0x85), which the table makes itself to hold
// the fifth partition and later ones.
bool parsembrtype(const std::string& text, uint8_t& type) {
    if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    unsigned value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const int digit = hexvalue(text[i]);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    if (value == 0 || value == protectivetype || value == extendedtype || value == extendedlbatype ||
        value == extendedlinuxtype)
        return false;
    type = static_cast<uint8_t>(value);
    return true;
}

}  // namespace

// Tries a name, then an MBR byte, then a GUID. A name sets both types, a byte sets the GPT type
// only if mbrtogpt has it, and a GUID leaves mbrtype at 0. That 0 is unambiguous, because
// parsembrtype refuses it as an input and the names have none.
bool parsepartitiontype(const std::string& text, uint8_t& mbrtype, bool& hasgpttype, Guid& gpttype) {
    mbrtype = 0;
    hasgpttype = false;
    for (const auto& row : partitiontypes) {
        if (text == row.name) {
            mbrtype = row.mbrtype;
            hasgpttype = parseguid(row.gpttype, gpttype);
            return true;
        }
    }
    // parsembrtype writes its result only when it succeeds, so for the GUID case below mbrtype
    // keeps the 0 set at the start.
    if (parsembrtype(text, mbrtype)) {
        for (const auto& row : mbrtogpt)
            if (row.mbrtype == mbrtype)
                hasgpttype = parseguid(row.gpttype, gpttype);
        return true;
    }
    // a GUID names the type itself; the nil GUID marks an unused entry
    hasgpttype = parseguid(text, gpttype) && !isnil(gpttype);
    return hasgpttype;
}

bool parsebytes(const std::string& text, uint64_t& bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // At most one character may follow the digits, so "10KB" is refused. With up to 19 digits the
    // sum below stays under 2^64.
    if (digits == 0 || digits > 19 || text.size() > digits + 1)
        return false;
    unsigned shift = 0;
    if (text.size() > digits) {
        static constexpr char units[] = "KMGT";
        const char* unit = std::strchr(units, text[digits] & ~0x20);  // either case
        if (text[digits] == '\0' || unit == nullptr)
            return false;
        // The place in the string gives the power of 1024: M is second, so the shift is 20 and
        // "1M" is 1048576.
        shift = 10 * static_cast<unsigned>(unit - units + 1);
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i)
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested before shifting, so that no bits are lost and the result stays below 2^63. With T the
    // limit is 2^63 >> 40 = 8388608: 8388607T passes and 8388608T does not.
    if (value >= (UINT64_C(1) << 63) >> shift)
        return false;
    bytes = value << shift;
    return true;
}

// Four hexadecimal digits, a dash and four more, the first four being the high half: "1234-ABCD"
// gives 0x1234ABCD. It has to be quoted in the file, since gettoken would split it at the dash.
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

// The test of the first character turns away leading zeros, which parsecount accepts: "012" is not
// 12. It comes after parsecount, which has already refused empty text.
bool parsefattype(const std::string& text, uint8_t& bits) {
    uint64_t value = 0;
    if (!parsecount(text, 32, value) || (value != 12 && value != 16 && value != 32) || text[0] == '0')
        return false;
    bits = static_cast<uint8_t>(value);
    return true;
}

bool parseclustersize(const std::string& text, uint32_t& bytes) {
    uint64_t value = 0;
    // value & (value - 1) clears the lowest set bit, which leaves 0 for a power of two alone: 1024
    // & 1023 is 0, but 1536 & 1535 is 1024.
    if (!parsecount(text, 32768, value) || text[0] == '0' || value < 512 || (value & (value - 1)) != 0)
        return false;
    bytes = static_cast<uint32_t>(value);
    return true;
}

bool parsesectorsize(const std::string& text, uint32_t& bytes) {
    uint64_t value = 0;
    if (!parsecount(text, 4096, value) || text[0] == '0' || (value != 512 && value != 4096))
        return false;
    bytes = static_cast<uint32_t>(value);
    return true;
}

bool parsevolumesize(const std::string& text, uint64_t& bytes) {
    if (text.size() < 2)
        return false;
    static constexpr struct {
        char unit;
        unsigned shift;
    } units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    const char unit = static_cast<char>(text.back() >= 'a' ? text.back() - 'a' + 'A' : text.back());
    const auto* row = std::find_if(std::begin(units), std::end(units), [unit](const auto& r) { return r.unit == unit; });
    uint64_t value = 0;
    // below 2^50 bytes
    if (row == std::end(units) ||
        !parsecount(text.substr(0, text.size() - 1), (UINT64_C(1) << (50 - row->shift)) - 1, value) || value == 0)
        return false;
    bytes = value << row->shift;
    return true;
}

// Any count from 16 to 65535, the most that 16 bits hold, passes; whether the entries fill whole
// sectors is not tested here.
bool parserootentries(const std::string& text, uint32_t& count) {
    uint64_t value = 0;
    if (!parsecount(text, 65535, value) || value < 16 || text[0] == '0')
        return false;
    count = static_cast<uint32_t>(value);
    return true;
}

bool parsealign(const std::string& text, uint32_t& bytes) {
    uint64_t value = 0;
    // the alignment's sectors join the reserved ones, whose count is 16-bit
    if (!parsebytes(text, value) || value < 512 || value > (UINT64_C(16) << 20) || (value & (value - 1)) != 0)
        return false;
    bytes = static_cast<uint32_t>(value);
    return true;
}

bool parsedisksig(const std::string& text, uint32_t& signature) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    uint32_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const int digit = hexvalue(text[i]);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    signature = value;
    return true;
}

AttrsStatus parsegptattributes(const std::string& text, uint64_t& bits, unsigned& reservedbit) {
    static constexpr struct {
        const char* name;
        unsigned bit;
    } names[] = {
        {"required", 0},  {"no-block-io", 1}, {"legacy-bios-bootable", 2},  // UEFI's own
        {"growfs", 59},   {"read-only", 60},  {"no-auto", 63},              // the Discoverable Partitions'
        {"hidden", 62},                                                     // Microsoft basic data's
    };
    bits = 0;
    if (text == "-")
        return AttrsStatus::ok;
    if (text.empty())
        return AttrsStatus::bad;
    for (size_t at = 0; at <= text.size();) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string word = text.substr(at, comma - at);
        at = comma + 1;
        uint64_t bit = 0;
        const auto* row = std::find_if(std::begin(names), std::end(names), [&](const auto& r) { return word == r.name; });
        if (row != std::end(names))
            bit = row->bit;
        else if (!parsecount(word, 63, bit) || (word.size() > 1 && word[0] == '0'))
            return AttrsStatus::bad;
        // UEFI keeps bits 3 to 47 for itself; from 48 up each type defines its own
        if (bit >= 3 && bit <= 47) {
            reservedbit = static_cast<unsigned>(bit);
            return AttrsStatus::reserved;
        }
        bits |= UINT64_C(1) << bit;
    }
    return AttrsStatus::ok;
}

// The letters are combined with or, so neither order nor repetition matters: "HRH" equals "RH".
// The dash means no attributes and works only alone; "R-" fails because the table has no dash, as
// lower case letters do. After a false result bits may hold part of the flags.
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

// Cuts one token off the line at pos and leaves pos just behind it: file "a b.txt" /EFI gives
// file, a b.txt, / and EFI in turn. A run of letters and digits is one token, a quoted string is
// one without its quotes, and any other character stands alone. The end of the line gives an empty
// string, which cannot be told from an empty pair of quotes.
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
        // The position goes just past the closing quote, with no blank required there; getword
        // uses this to see whether the word goes on.
        pos = close + 1;
        return line.substr(start + 1, close - start - 1);
    }
    ++pos;
    return line.substr(start, 1);
}

// Line numbers start at 1, and a last line without a line end is still run. An empty stream
// succeeds and leaves the settings alone.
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

bool checkdefinition(const BuildSettings& settings) {
    // the entries' place is the GPT's alone: without one the line would go unheeded
    if (settings.hasgptentries && !settings.gpt) {
        reportline("error gptentries without gpt\n");
        return false;
    }
    return true;
}

bool readdeffile(const std::string& path, BuildSettings& settings) {
    std::ifstream in;
    if (isregularfile(path))
        in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        reportline("could not open %s\n", path.c_str());
        return false;
    }
    noteinput(settings.inputs, path);
    // the environment's time where the definition has none
    return readdeffile(in, settings) && checkdefinition(settings) && readsourcedate(settings);
}

std::string commandusage() {
    std::string text;
    for (size_t i = 0; i < commandcount; ++i) {
        const CommandRow& row = commandtable[i];
        std::string form = "  " + std::string(row.longform);
        if (!row.arguments.empty())
            form += " " + std::string(row.arguments);
        // the summaries line up in one column; a longer form pushes its own on
        constexpr size_t column = 23;
        // At least two blanks follow the form. The 9 characters of "  size MB" are filled up to
        // 23, while the time row's 28 grow to 30 and move its summary to the right.
        form.resize(std::max(column, form.size() + 2), ' ');
        if (!row.shortform.empty())
            form += "(" + std::string(row.shortform) + ") ";
        text += form + std::string(row.summary) + "\n";
    }
    return text;
}

// Hands out consecutive pieces of a block, with no way to give a single one back. Earlier pieces
// stay where they are when blocks_ grows, because only the owning pointers move. Pieces are not
// aligned, so anything but characters has to be copied in and out.
char* TextStore::allocate(size_t n) {
    constexpr size_t blocksize = 64 * 1024;
    // A request that fits exactly still uses the current block. Otherwise the rest of that block
    // is given up, and a request of 100000 bytes gets a block of that size with nothing left over.
    if (n > blockfree_) {
        // more than a block gets one of its own
        const size_t size = std::max(blocksize, n);
        blocks_.push_back(std::make_unique<char[]>(size));
        next_ = blocks_.back().get();
        blockfree_ = size;
    }
    char* room = next_;
    next_ += n;
    blockfree_ -= n;
    return room;
}

// The extra byte holds a NUL, so the data of the returned view also serves as a C string. An empty
// view may have a null pointer, which memcpy must not be given even for length 0, hence the test.
std::string_view TextStore::keep(std::string_view text) {
    char* kept = allocate(text.size() + 1);
    if (!text.empty())
        std::memcpy(kept, text.data(), text.size());
    kept[text.size()] = '\0';
    return std::string_view(kept, text.size());
}

namespace {

// How a line is kept: its kind, whether its directory is the line before's,
// and the lengths of its paths; then the host path and, unless shared, the
// directory, each with a NUL after it.
struct LineHead {
    FileSpec::Kind kind;
    bool samedir;  // consecutive lines into one directory share its text
    // Both lengths leave out the NUL that follows the text.
    uint32_t filesize;
    // Filled in for a shared directory too, although the reader uses it only when the text is
    // stored with the line.
    uint32_t dirsize;
};

}  // namespace

void FileSpecList::push_back(const FileSpec& given) {
    // lastdir_ is a view into the store and stays valid as blocks are added. The count is tested
    // so that the first line stores its directory even if that is empty, the same as a fresh
    // lastdir_.
    const bool samedir = count_ > 0 && lastdir_ == given.dir;
    const LineHead head{given.kind, samedir, static_cast<uint32_t>(given.file.size()),
                        static_cast<uint32_t>(given.dir.size())};
    // A line for a.txt into EFI takes the head plus 6 and 4 bytes; the next file into EFI needs no
    // bytes for its directory. One allocation for the whole record keeps it from being split over
    // two blocks.
    const size_t size = sizeof head + given.file.size() + 1 + (samedir ? 0 : given.dir.size() + 1);
    // Must be read before allocate, which may add a block; the comparison further down detects a
    // new block by the changed count.
    const size_t blocks = store_.blockcount();
    char* kept = store_.allocate(size);
    std::memcpy(kept, &head, sizeof head);
    char* file = kept + sizeof head;
    std::memcpy(file, given.file.data(), given.file.size());
    file[given.file.size()] = '\0';
    if (!samedir) {
        char* dir = file + given.file.size() + 1;
        std::memcpy(dir, given.dir.data(), given.dir.size());
        dir[given.dir.size()] = '\0';
        lastdir_ = std::string_view(dir, given.dir.size());
    }
    // A run is the used stretch of one block, with records end to end. Extending it by size alone
    // is right only as long as nothing but these records is allocated from store_.
    if (runs_.empty() || store_.blockcount() != blocks)
        runs_.emplace_back(kept, size);  // the first line of a new block
    else
        runs_.back().second += size;
    ++count_;
}

// Fills line with views into the list's own text, not copies, so they are good only as long as
// that text is. Once the runs are used up it returns false, as it does at once for an empty list.
bool FileSpecList::Reader::next(Line& line) {
    // One step forward is enough, as a run is created together with its first record and so is not
    // empty.
    if (run_ < list_->runs_.size() && at_ == list_->runs_[run_].second) {
        ++run_;
        at_ = 0;
    }
    if (run_ == list_->runs_.size())
        return false;
    const char* kept = list_->runs_[run_].first + at_;
    LineHead head;
    // Copied out and not read in place, because a record may start at any address, depending on
    // the lengths of the paths before it.
    std::memcpy(&head, kept, sizeof head);
    const char* file = kept + sizeof head;
    line.kind = head.kind;
    line.file = std::string_view(file, head.filesize);
    // A shared directory is the one remembered from an earlier record, which may lie in an earlier
    // block. Records can therefore only be read from the start and in order.
    if (!head.samedir)
        dir_ = std::string_view(file + head.filesize + 1, head.dirsize);
    line.dir = dir_;
    // Must add up to the same size that push_back computed, both NULs included, or the next head
    // would be read from the wrong place.
    at_ += sizeof head + head.filesize + 1 + (head.samedir ? 0 : head.dirsize + 1);
    return true;
}
