#include "makerule/makerule.h"

#include "deffile/deffile.h"

#include <cstdio>
#include <unordered_set>

namespace {

// What ninja (1.11) cannot read in a name, however it is escaped: it ends
// the name at these, and keeps the backslash that would escape them, as it
// does before a tab. Make reads them all, but a rule one of the two build
// tools misreads names files that do not exist.
bool ninjacannotread(unsigned char c) {
    switch (c) {
    case '"': case '&': case '\'': case '*': case ';': case '<': case '>': case '?': case '^': case '`': case '|':
        return true;
    default:
        return c < 0x20 || c == 0x7F;  // control characters, the tab among them
    }
}

}  // namespace

bool escapedeppath(std::string_view path, std::string& escaped) {
    escaped.clear();
    if (path.empty())
        return false;
    size_t backslashes = 0;  // the run of them right before this byte
    for (const char c : path) {
        if (ninjacannotread(static_cast<unsigned char>(c)))
            return false;
        switch (c) {
        case ' ':
            // 2N+1 backslashes before a blank read as N and the blank; 2N
            // end the name with N
            escaped.append(backslashes, '\\');
            escaped += '\\';
            break;
        case '#':
        case ':':
            escaped += '\\';
            break;
        case '$':
            escaped += '$';
            break;
        default:
            break;
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        escaped += c;
    }
    // a name may not end in a backslash, which would join it to what follows
    return backslashes == 0;
}

bool makedeprule(const std::string& target, const std::vector<std::string_view>& inputs, std::string& rule,
                 std::string& unnamable) {
    std::string escaped;
    if (!escapedeppath(target, escaped)) {
        unnamable = target;
        return false;
    }
    rule = escaped + ":";
    // and an empty rule for each input, as gcc -MP writes them: make takes
    // an input that has gone (a file taken out of a tree directory) for one
    // it has remade, and rebuilds the image instead of stopping
    std::string emptyrules;
    std::unordered_set<std::string_view> seen;
    for (const std::string_view input : inputs) {
        if (!seen.insert(input).second)
            continue;
        if (!escapedeppath(input, escaped)) {
            unnamable = std::string(input);
            return false;
        }
        rule += " \\\n  ";
        rule += escaped;
        emptyrules += '\n';
        emptyrules += escaped;
        emptyrules += ":\n";
    }
    rule += '\n';
    rule += emptyrules;
    return true;
}

bool preparedepfile(const std::string& path, const BuildSettings& settings, InputRecord& record, HostFile& depfile) {
    if (!settings.mbr.empty())
        record.note(settings.mbr);
    record.note(settings.bootsector);
    // the rule would take the image's place, the image one not made yet
    // included, wherever its folder is named from
    const std::string& target = settings.outfile;
    if (samefile(path, target)) {
        std::printf("depfile is the outfile %s\n", path.c_str());
        return false;
    }
    // nor that of a file the run read, the definition among them; every
    // input is there, so only a path that is there already can be one
    // under another name
    const FileId id = getfileid(path);
    for (const std::string_view input : record.inputs()) {
        if (input == path || (id.exists && id == getfileid(std::string(input)))) {
            std::printf("depfile is an input %s\n", path.c_str());
            return false;
        }
    }
    std::string rule, unnamable;
    if (!makedeprule(target, record.inputs(), rule, unnamable)) {
        std::printf("depfile cannot name %s\n", unnamable.c_str());
        return false;
    }
    depfile = HostFile::createreplacement(path);
    if (!depfile.isopen() || !depfile.writeat(0, rule.data(), rule.size())) {
        std::printf("could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool commitdepfile(HostFile& depfile) {
    if (!depfile.isopen())
        return true;  // no dependency file asked for
    const std::string path = depfile.path();
    if (!depfile.commit() || !depfile.close()) {
        std::printf("could not write %s\n", path.c_str());
        return false;
    }
    return true;
}
