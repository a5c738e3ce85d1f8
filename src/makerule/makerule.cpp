#include "makerule/makerule.h"

#include "deffile/deffile.h"
#include "report/report.h"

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

void notecontainerinputs(const BuildSettings& settings, InputRecord& record) {
    if (!settings.mbr.empty())
        record.note(settings.mbr);
    record.note(settings.bootsector);
}

bool checksidefile(const std::vector<SideFile>& files, size_t index, const BuildSettings& settings,
                   const InputRecord& record) {
    const char* what = files[index].what;
    const std::string& path = files[index].path;
    // the file would take the image's place, the image one not made yet
    // included, wherever its folder is named from
    if (samefile(path, settings.outfile)) {
        reportline("%s is the outfile %s\n", what, path.c_str());
        return false;
    }
    // nor that of a file the run read, the definition among them; every
    // input is there, so only a path that is there already can be one
    // under another name
    const FileId id = getfileid(path);
    const std::vector<std::string_view>& inputs = record.inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == path || (id.exists && id == record.idof(i))) {
            reportline("%s is an input %s\n", what, path.c_str());
            return false;
        }
    }
    // nor that of another file written beside the image: one would be lost
    for (size_t other = 0; other < index; ++other) {
        if (!files[other].path.empty() && samefile(path, files[other].path)) {
            reportline("%s is the %s %s\n", what, files[other].what, path.c_str());
            return false;
        }
    }
    return true;
}

HostFile createsidefile(const std::string& path) {
    HostFile file = HostFile::createreplacement(path);
    if (!file.isopen())
        reportline("could not write %s\n", path.c_str());
    return file;
}

bool writedeprule(const BuildSettings& settings, const InputRecord& record, HostFile& depfile) {
    std::string rule, unnamable;
    if (!makedeprule(settings.outfile, record.inputs(), rule, unnamable)) {
        reportline("depfile cannot name %s\n", unnamable.c_str());
        return false;
    }
    if (!depfile.writeat(0, rule.data(), rule.size())) {
        reportline("could not write %s\n", depfile.path().c_str());
        return false;
    }
    return true;
}

bool commitsidefile(HostFile& file) {
    if (!file.isopen())
        return true;  // not asked for
    const std::string path = file.path();
    if (!file.commit() || !file.close()) {
        reportline("could not write %s\n", path.c_str());
        return false;
    }
    return true;
}
