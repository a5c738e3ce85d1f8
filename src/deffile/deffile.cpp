#include "deffile/deffile.h"

#include "host/host.h"
#include "tree/geometry.h"

#include <cstdio>
#include <fstream>
#include <istream>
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

enum class Command { bootsector, mbr, outfile, size, bootmgr, file, unknown };

// The command table: every command has a long and a one-letter form, and
// the word must match one of them exactly, letter case included.
Command commandof(const std::string& word) {
    static constexpr struct {
        std::string_view longform;
        std::string_view shortform;
        Command command;
    } commands[] = {
        {"bootsector", "b", Command::bootsector}, {"mbr", "r", Command::mbr},
        {"outfile", "o", Command::outfile},       {"size", "s", Command::size},
        {"bootmgr", "m", Command::bootmgr},       {"file", "f", Command::file},
    };
    for (const auto& row : commands)
        if (word == row.longform || word == row.shortform)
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
    case Command::file: {
        FileSpec filespec;
        filespec.file = gettoken(line, pos);
        filespec.dir = gettoken(line, pos);
        std::printf("file: %s\n", filespec.file.c_str());
        settings.files.push_back(std::move(filespec));
        return true;
    }
    case Command::unknown:
        break;
    }
    std::printf("error unkown command %s line %d\n", cmd.c_str(), lineno);
    return false;
}

}  // namespace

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
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return readdeffile(in, settings);  // a file that did not open has no lines
}
