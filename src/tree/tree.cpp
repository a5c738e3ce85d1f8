#include "tree/tree.h"

#include "deffile/deffile.h"
#include "host/host.h"
#include "tree/geometry.h"
#include "tree/shortname.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace {

// The text before the first slash of `path`, removed from it with the slash.
std::string popdir(std::string& path) {
    const size_t slash = path.find('/');
    std::string component = path.substr(0, slash);
    path.erase(0, slash == std::string::npos ? path.size() : slash + 1);
    return component;
}

std::string namekey(const DirEnt& entry) {
    return std::string(reinterpret_cast<const char*>(entry.DIR_Name), sizeof entry.DIR_Name);
}

// Every directory's entries by name, so that a lookup costs the same in a
// directory of fifty thousand entries as in one of five. Names within one
// directory are unique, so the first match is the only one.
using NameIndex = std::pmr::unordered_map<std::string, DirEntWrap*>;

}  // namespace

DirEntWrap::~DirEntWrap() {
    // A deep tree is torn down level by level in a loop rather than by one
    // nested destructor call for every level.
    DirList pending;
    pending.splice(pending.end(), children);
    while (!pending.empty()) {
        pending.splice(pending.end(), pending.front().children);
        pending.pop_front();
    }
}

namespace {

// The label's entry: no name lookup ever meets it, and the boot manager, whose
// entry boot code looks for first, stays ahead of it.
void addlabel(const BuildSettings& settings, DirList& dirent) {
    DirEntWrap node;
    std::memcpy(node.entry.DIR_Name, settings.label.data(), sizeof node.entry.DIR_Name);
    if (node.entry.DIR_Name[0] == 0xE5)
        node.entry.DIR_Name[0] = 0x05;  // 0xE5 first would mark a free entry
    node.entry.DIR_Attr = ATTR_VOLUME_ID;
    node.entry.setstamp(settings.stampdate, settings.stamptime);
    auto at = dirent.begin();
    if (!settings.bootmgr.empty() && at != dirent.end())
        ++at;
    dirent.insert(at, std::move(node));
}

}  // namespace

void placebootmgr(BuildSettings& settings) {
    if (!settings.bootmgr.empty())
        settings.files.insert(settings.files.begin(), FileSpec{settings.bootmgr, std::string()});
}

bool buildtree(BuildSettings& settings, DirList& dirent, std::vector<DirList*>& dirent_list) {
    std::pmr::unordered_map<const DirList*, NameIndex> indexes;
    // a file to place that is the output would be overwritten before it is read
    const FileId output = getfileid(settings.outfile);
    const size_t keepopen = keepopenbudget();
    size_t keptopen = 0;
    for (const FileSpec& filespec : settings.files) {
        DirList* current = &dirent;
        if (!filespec.dir.empty()) {
            std::string path = filespec.dir;
            for (char& c : path)
                if (c == '\\')
                    c = '/';
            if (path.back() != '/')
                path += '/';
            while (!path.empty()) {
                DirEntWrap node;
                node.entry.DIR_Attr = ATTR_DIRECTORY;
                node.entry.setstamp(settings.stampdate, settings.stamptime);
                node.source = popdir(path);
                if (!toshort(node.entry.DIR_Name, node.source)) {
                    std::printf("toshort failed %s\n", filespec.file.c_str());
                    return false;
                }
                auto [found, isnew] = indexes[current].try_emplace(namekey(node.entry), nullptr);
                if (isnew) {
                    current->push_back(std::move(node));
                    found->second = &current->back();
                    dirent_list.push_back(&found->second->children);
                    current = &found->second->children;
                } else if (found->second->entry.isdir()) {
                    // components with the same short name lead into one directory
                    current = &found->second->children;
                } else {
                    std::printf("name clash %s\n", filespec.file.c_str());
                    return false;
                }
            }
        }

        DirEntWrap node;
        // the name comes from the whole source path, directories and all
        if (!toshort(node.entry.DIR_Name, filespec.file)) {
            std::printf("toshort failed %s\n", filespec.file.c_str());
            return false;
        }
        auto [slot, isnew] = indexes[current].try_emplace(namekey(node.entry), nullptr);
        if (!isnew) {
            std::printf("name clash %s\n", filespec.file.c_str());
            return false;
        }
        uint32_t size = 0;
        FileId id;
        switch (getfilesize(filespec.file, size, &id, keptopen < keepopen ? &node.sourcefile : nullptr)) {
        case SizeStatus::cannotopen:
            std::printf("could not open %s\n", filespec.file.c_str());
            return false;
        case SizeStatus::toolarge:
            std::printf("file too large %s\n", filespec.file.c_str());
            return false;
        case SizeStatus::ok:
            break;
        }
        if (id == output) {
            std::printf("outfile is an input %s\n", settings.outfile.c_str());
            return false;
        }
        // the boot manager is counted again here, as a file
        addclusters(settings.mintotalclus, clustersfor(size));
        keptopen += node.sourcefile.isopen();
        node.sourceid = id;
        node.entry.DIR_FileSize = size;
        node.entry.setstamp(settings.stampdate, settings.stamptime);
        node.source = filespec.file;
        current->push_back(std::move(node));
        slot->second = &current->back();
    }
    if (!settings.label.empty())
        addlabel(settings, dirent);
    return true;
}
