#include "tree/tree.h"

#include "report/report.h"
#include "tree/geometry.h"

#include "deffile/deffile.h"
#include "host/host.h"
#include "tree/longname.h"
#include "tree/measureahead.h"
#include "tree/naming.h"
#include "tree/shortname.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

namespace {

// The text from `at` to the next slash of `path`; `at` moves past the slash.
// A cursor, not an erase from the front, so a path of any depth is split in
// time linear in its length.
std::string nextcomponent(const std::string& path, size_t& at) {
    const size_t slash = std::min(path.find('/', at), path.size());
    std::string component = path.substr(at, slash - at);
    at = slash == path.size() ? slash : slash + 1;
    return component;
}

// An image path with `/` as its one separator.
std::string imagepath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// A put or tree line's image path with `/` as its one separator, from the
// root: a leading separator names the root.
std::string fromroot(std::string_view path) {
    std::string from = imagepath(std::string(path));
    if (!from.empty() && from.front() == '/')
        from.erase(0, 1);
    return from;
}

// An image path from the root as a put line places its file, and an
// attrib line finds an entry: the directories on the way up to the last
// separator, and the name after it.
struct PlacedPath {
    std::string dirs;
    std::string name;
};
PlacedPath placedpath(const std::string& path) {
    PlacedPath placed{path, std::string()};
    const size_t slash = placed.dirs.rfind('/');
    placed.name = slash == std::string::npos ? placed.dirs : placed.dirs.substr(slash + 1);
    placed.dirs.erase(slash == std::string::npos ? 0 : slash);
    return placed;
}

// A directory's image path with `/` as its one separator and one at its
// end, for nextcomponent to take component by component.
std::string slashended(const std::string& path) {
    std::string rest = imagepath(path);
    if (!rest.empty() && rest.back() != '/')
        rest += '/';
    return rest;
}

}  // namespace

TreeNode::~TreeNode() {
    // A deep tree is torn down level by level in a loop rather than by one
    // nested destructor call for every level.
    if (!children)
        return;
    DirList pending;
    pending.splice(pending.end(), *children);
    while (!pending.empty()) {
        if (pending.front().children)
            pending.splice(pending.end(), *pending.front().children);
        pending.pop_front();
    }
}

// The units come from the resource that holds the nodes, the run's arena.
void TreeNode::setlongname(std::u16string_view name) {
    auto* units = static_cast<char16_t*>(
        std::pmr::get_default_resource()->allocate((name.size() + 1) * sizeof(char16_t), alignof(char16_t)));
    units[0] = static_cast<char16_t>(name.size());
    std::copy(name.begin(), name.end(), units + 1);
    longname_.reset(units);
}

void TreeNode::FreeUnits::operator()(char16_t* units) const {
    std::pmr::get_default_resource()->deallocate(units, (units[0] + 1u) * sizeof(char16_t), alignof(char16_t));
}

uint64_t dirrecords(const DirList& entries) {
    uint64_t records = 0;
    for (const TreeNode& node : entries)
        records += 1 + longentrycount(node.longname());
    return records;
}

namespace {

// The lines whose entries go into the tree, in their order: the boot
// manager's first, as a file line into the root, then the definition's own.
class LineOrder {
public:
    explicit LineOrder(const BuildSettings& settings) : bootmgr_(settings.bootmgr), lines_(settings.files) {}

    /// The next line into `line`; false after the last.
    bool next(FileSpecList::Line& line) {
        ++read_;
        if (read_ == 1 && !bootmgr_.empty()) {
            line = FileSpecList::Line{bootmgr_, std::string_view(), FileSpec::Kind::file};
            return true;
        }
        return lines_.next(line);
    }
    /// How many lines `next` has given, the one it gives next counted from 1.
    size_t read() const { return read_; }

private:
    const std::string& bootmgr_;
    FileSpecList::Reader lines_;
    size_t read_ = 0;
};

// A host directory's entries in the byte order of their names: the order
// of their records, the same on every host, as TreeBuilder::build lays out.
void inbyteorder(std::vector<HostDirEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const HostDirEntry& a, const HostDirEntry& b) { return a.name < b.name; });
}

// Puts the entries of the definition into the tree, one at a time, through
// the volume's naming rule.
class TreeBuilder {
public:
    TreeBuilder(const BuildSettings& settings, ImageTree& tree)
        : settings_(settings), tree_(tree), root_(tree.root), dirs_(tree.dirs),
          naming_(settings.longnames ? makelongnaming() : makeshortnaming()),
          output_(getfileid(settings.outfile)), keepopen_(keepopenbudget()), aheadlines_(settings) {}

    // The order of the entries, which is the order of their records and of
    // the clusters the walk hands out. In the root the boot manager comes
    // first, since boot code looks for it as the root's first record; then
    // the label's entry; then the entries of the file, put and tree lines,
    // in the order of the lines. A tree line's host directories give their
    // entries in the byte order of their names, whatever order the host
    // lists them in (inbyteorder), each subdirectory's contents where its
    // entry stands.
    bool build() {
        LineOrder lines(settings_);
        FileSpecList::Line line;
        if (!settings_.bootmgr.empty() && !(take(lines, line) && add(line, true)))
            return false;
        if (!settings_.label.empty())
            addlabel();
        while (take(lines, line))
            if (!add(line, false))
                return false;
        for (const AttribLine& attrib : settings_.attribs)
            if (!applyattrib(attrib))
                return false;
        return true;
    }

private:
    // The next line to add, once the files of the lines after it are queued
    // for measuring.
    bool take(LineOrder& lines, FileSpecList::Line& line) {
        measurelines(lines.read());
        return lines.next(line);
    }

    // Queues the files of the lines coming next, from the first not queued
    // yet past the `taken` lines added, up to a tree line, whose files are
    // queued as its directories are read.
    void measurelines(size_t taken) {
        if (!ahead_.wantsmore())
            return;
        while (!ahead_.full()) {
            if (!aheadheld_) {
                if (!aheadlines_.next(aheadline_))
                    break;
                aheadheld_ = true;
            }
            if (aheadlines_.read() <= taken) {
                aheadheld_ = false;  // added already
                continue;
            }
            if (aheadline_.kind == FileSpec::Kind::tree)
                break;  // until the builder passes it
            ahead_.queue(std::string(aheadline_.file), keepsnext());
            aheadheld_ = false;
        }
        ahead_.submit();
    }

    // The label's entry, which no name lookup meets.
    void addlabel() {
        TreeNode node;
        std::memcpy(node.entry.DIR_Name, settings_.label.data(), sizeof node.entry.DIR_Name);
        node.entry.DIR_Name[0] = storedfirstbyte(node.entry.DIR_Name[0]);
        node.entry.DIR_Attr = ATTR_VOLUME_ID;
        node.entry.setstamp(settings_.stampdate, settings_.stamptime);
        roomfor(root_, node);  // the first or second record of the root: always room, 16 at least
        root_.push_back(std::move(node));
    }

    bool add(const FileSpecList::Line& filespec, bool isbootmgr) {
        switch (filespec.kind) {
        case FileSpec::Kind::file: {
            // a file line's messages name its host path
            const char* source = filespec.file.data();
            DirList* dir = descend(root_, std::string(filespec.dir), source);
            return dir && addfile(*dir, naming_->filename(std::string(filespec.file)), filespec.file, isbootmgr,
                                  source);
        }
        case FileSpec::Kind::put: {
            // its name and directories come from the image path, which its
            // messages name
            const std::string path = fromroot(filespec.dir);
            const std::string shown = "/" + path;
            const PlacedPath placed = placedpath(path);
            DirList* dir = descend(root_, placed.dirs, shown.c_str());
            return dir && addfile(*dir, placed.name, filespec.file, false, shown.c_str());
        }
        case FileSpec::Kind::tree: {
            const std::string path = fromroot(filespec.dir);
            std::string shown = "/" + path;
            while (shown.size() > 1 && shown.back() == '/')
                shown.pop_back();
            DirList* dir = descend(root_, path, shown.c_str());
            return dir && addtree(*dir, std::string(filespec.file), shown.size() > 1 ? shown : std::string());
        }
        }
        return false;
    }

    // Gives the entry an attrib line names exactly its bits; false after
    // its line when no line placed that entry. The root has no entry.
    bool applyattrib(const AttribLine& attrib) {
        TreeNode* node = find(attrib.imagepath);
        if (!node) {
            reportline("error attrib without an entry %s line %d\n", attrib.imagepath.c_str(), attrib.lineno);
            return false;
        }
        // a directory stays one; what lies in it keeps its own bits
        node->entry.DIR_Attr = static_cast<uint8_t>((node->entry.DIR_Attr & ATTR_DIRECTORY) | attrib.bits);
        return true;
    }

private:
    // The entry at image path `path`, found as a put line of that path
    // places its file; nullptr when there is none.
    TreeNode* find(const std::string& path) {
        const PlacedPath placed = placedpath(fromroot(path));
        if (placed.name.empty())
            return nullptr;  // the root, or a path that ends in a separator
        DirList* dir = &root_;
        const std::string rest = slashended(placed.dirs);
        for (size_t at = 0; dir && at < rest.size();) {
            TreeNode* node = naming_->find(*dir, nextcomponent(rest, at));
            dir = node ? node->children.get() : nullptr;
        }
        return dir ? naming_->find(*dir, placed.name) : nullptr;
    }

    // What the messages on a name show: `path` (a file line's host path, a
    // put or tree line's image path), or for an entry of a tree, its image
    // directory's path `path`, its `name`, and the host path it came from;
    // put together only for a message.
    struct Shown {
        Shown(const char* path) : path(path) {}
        Shown(const char* dirpath, const char* name, const char* from) : path(dirpath), name(name), from(from) {}
        std::string text() const {
            std::string shown = path;
            if (name)
                shown = shown + "/" + name + " (from " + from + ")";
            return shown;
        }
        const char* path;
        const char* name = nullptr;
        const char* from = nullptr;
    };

    // Prints why a name cannot enter a directory.
    static void refuse(const char* why, const Shown& source) {
        if (why)
            reportline("bad name %s: %s\n", source.text().c_str(), why);
        else
            reportline("toshort failed %s\n", source.text().c_str());
    }

    static void clash(const Shown& source) { reportline("name clash %s\n", source.text().c_str()); }

    // The directory `name` in `parent`, made if there is none yet;
    // nullptr, after its line, when the name is refused or is a file's.
    DirList* subdir(DirList& parent, const std::string& name, const Shown& source) {
        TreeNode node;
        node.entry.DIR_Attr = ATTR_DIRECTORY;
        node.entry.setstamp(settings_.stampdate, settings_.stamptime);
        TreeNode* found = nullptr;
        const char* why = nullptr;
        switch (naming_->name(parent, name, node, found, why)) {
        case Naming::Result::refused:
            refuse(why, source);
            return nullptr;
        case Naming::Result::taken:
            // components of one name lead into one directory
            if (found->entry.isdir())
                return found->children.get();
            clash(source);
            return nullptr;
        case Naming::Result::ok:
            break;
        }
        if (!roomfor(parent, node))
            return nullptr;
        node.source = tree_.text.keep(name).data();
        node.children = std::make_unique<DirList>();
        parent.push_back(std::move(node));
        TreeNode& added = parent.back();
        naming_->add(parent, added);
        dirs_.push_back(added.children.get());
        records_[added.children.get()] = 2;  // "." and ".."
        return added.children.get();
    }

    // The directory at image path `path` below `from`, each component
    // found or made; the empty path is `from` itself.
    DirList* descend(DirList& from, const std::string& path, const char* source) {
        DirList* current = &from;
        if (path.empty())
            return current;
        // Each image path from the root is looked up once: once found, it
        // leads to the same directory for the rest of the build, since
        // entries are only ever added.
        const bool fromroot = &from == &root_;
        if (fromroot) {
            if (const auto at = found_.find(path); at != found_.end())
                return at->second;
        }
        const std::string rest = slashended(path);
        for (size_t at = 0; current && at < rest.size();)
            current = subdir(*current, nextcomponent(rest, at), source);
        if (fromroot && current)
            found_.emplace(path, current);
        return current;
    }

    // `hostpath` is kept text: the node points to it from here on. A refused
    // or clashing name is reported with `shown`, the name's path.
    bool addfile(DirList& dir, const std::string& name, std::string_view hostpath, bool isbootmgr,
                 const Shown& shown) {
        const std::string path(hostpath);  // as the host takes it, NUL bytes and all
        TreeNode node;
        TreeNode* found = nullptr;
        const char* why = nullptr;
        const Naming::Result named = isbootmgr ? naming_->shortonly(dir, name, node, found, why)
                                               : naming_->name(dir, name, node, found, why);
        if (named == Naming::Result::refused) {
            refuse(why, shown);
            return false;
        }
        if (named == Naming::Result::taken) {
            clash(shown);
            return false;
        }
        if (!roomfor(dir, node))
            return false;
        uint32_t size = 0;
        FileState state;
        HostFile kept;
        if (!measured(measure(path, size, state, kept), path))
            return false;
        // a file to place that is the output would be overwritten before it is read
        if (state.id == output_) {
            reportline("outfile is an input %s\n", settings_.outfile.c_str());
            return false;
        }
        noteinputkept(settings_.inputs, hostpath, state.id);
        if (kept.isopen()) {
            node.sourcefile = std::make_unique<HostFile>(std::move(kept));
            ++keptopen_;
        }
        node.sourceid = state.id;
        node.sourcestamp = state.stamp;
        node.entry.DIR_FileSize = size;
        node.entry.setstamp(settings_.stampdate, settings_.stamptime);
        node.source = hostpath.data();
        dir.push_back(std::move(node));
        naming_->add(dir, dir.back());
        return true;
    }

    // Counts the records of `node`, named for `dir`, into it; false, after
    // its line, when the directory would pass the FAT's limit.
    bool roomfor(const DirList& dir, const TreeNode& node) {
        uint32_t& records = records_[&dir];
        const size_t needed = 1 + longentrycount(node.longname());
        // FAT12's and FAT16's root holds its fixed number of records
        const uint32_t fixedroot = rootentrycount(settings_);
        const uint32_t limit = &dir == &root_ && fixedroot != 0 ? fixedroot : maxdirrecords;
        if (records + needed > limit) {
            reportline("directory too large %s\n", dirpath(dir).c_str());
            return false;
        }
        records += static_cast<uint32_t>(needed);
        return true;
    }

    // The image path of directory `dir`, "/" for the root, each component
    // as first written; looked for from the root, as only a message needs it.
    std::string dirpath(const DirList& dir) const {
        struct Frame {
            const DirList* list;
            DirList::const_iterator at;
        };
        std::vector<Frame> stack{{&root_, root_.begin()}};
        while (&dir != &root_ && !stack.empty()) {
            Frame& top = stack.back();
            if (top.at == top.list->end()) {
                stack.pop_back();
                if (!stack.empty())
                    ++stack.back().at;
                continue;
            }
            const TreeNode& node = *top.at;
            if (!node.entry.isdir() || !node.children) {
                ++top.at;
                continue;
            }
            if (node.children.get() == &dir) {
                std::string path;
                for (const Frame& frame : stack)
                    path += std::string("/") + frame.at->source;
                return path;
            }
            stack.push_back(Frame{node.children.get(), node.children->begin()});
        }
        return "/";
    }

    // Whether a file queued now stays open from its size query to its copy,
    // if everything queued before it does.
    bool keepsnext() const { return keptopen_ + ahead_.keeping() < keepopen_; }

    // The size query of a file to add: the one made ahead, else made now.
    // Within the open-file budget the file stays open in `kept`.
    SizeStatus measure(const std::string& path, uint32_t& size, FileState& state, HostFile& kept) {
        const bool keep = keptopen_ < keepopen_;
        MeasureAhead::Measure made;
        if (!ahead_.take(path, made))
            return getfilesize(path, size, &state, keep ? &kept : nullptr);
        size = made.size;
        state = made.state;
        if (keep)
            kept = std::move(made.file);
        return made.status;
    }

    // A host directory on the way down a tree line, and where its entries stand.
    struct Level {
        DirList* dir;
        std::string hostpath;
        std::vector<HostDirEntry> entries;
        size_t next = 0;
        FileId id;
        size_t queued = 0;  // entries up to here are queued for measuring
        std::string imagepath;  // from the root, "" for the root itself
    };

    // Everything below host directory `hostdir`, into `dir` at image path
    // `imagedir`: each directory's entries in the byte order of their
    // names, depth first.
    bool addtree(DirList& dir, const std::string& hostdir, const std::string& imagedir) {
        std::vector<Level> stack;
        auto enter = [&](DirList* into, const std::string& hostpath, std::string imagepath) {
            Level level{into, hostpath, {}, 0, getfileid(hostpath), 0, std::move(imagepath)};
            // a link back to a directory on the way would never end
            for (const Level& outer : stack) {
                if (outer.id == level.id) {
                    reportline("tree loop %s\n", hostpath.c_str());
                    return false;
                }
            }
            if (!listdir(hostpath, level.entries)) {
                reportline("could not open %s\n", hostpath.c_str());
                return false;
            }
            inbyteorder(level.entries);
            noteinput(settings_.inputs, hostpath, level.id);
            stack.push_back(std::move(level));
            return true;
        };
        if (!enter(&dir, hostdir, imagedir))
            return false;
        while (!stack.empty()) {
            Level& level = stack.back();
            if (level.next == level.entries.size()) {
                stack.pop_back();
                continue;
            }
            if (level.entries[level.next].kind == HostDirEntry::Kind::file)
                measureentries(level);
            const HostDirEntry entry = level.entries[level.next++];
            const std::string hostpath = hostjoin(level.hostpath, entry.name);
            const Shown shown(level.imagepath.c_str(), entry.name.c_str(), hostpath.c_str());
            switch (entry.kind) {
            case HostDirEntry::Kind::directory: {
                DirList* into = subdir(*level.dir, entry.name, shown);
                if (!into || !enter(into, hostpath, level.imagepath + "/" + entry.name))  // may move `level`
                    return false;
                break;
            }
            case HostDirEntry::Kind::file:
                if (!addfile(*level.dir, entry.name, tree_.text.keep(hostpath), false, shown))
                    return false;
                break;
            case HostDirEntry::Kind::other:
                reportline("could not open %s\n", hostpath.c_str());
                return false;
            }
        }
        return true;
    }

    // Queues the files that follow in a directory being read, up to its
    // next subdirectory, whose files come first.
    void measureentries(Level& level) {
        if (!ahead_.wantsmore())
            return;
        size_t at = std::max(level.queued, level.next);
        for (; at < level.entries.size() && !ahead_.full(); ++at) {
            const HostDirEntry& entry = level.entries[at];
            if (entry.kind != HostDirEntry::Kind::file)
                break;
            ahead_.queue(hostjoin(level.hostpath, entry.name), keepsnext());
        }
        level.queued = at;
        ahead_.submit();
    }

    const BuildSettings& settings_;
    ImageTree& tree_;
    DirList& root_;
    std::vector<DirList*>& dirs_;
    std::unique_ptr<Naming> naming_;
    const FileId output_;
    const size_t keepopen_;
    size_t keptopen_ = 0;
    std::unordered_map<std::string, DirList*> found_;  // image paths from the root, as written
    std::unordered_map<const DirList*, uint32_t> records_;  // each directory's records so far
    // Measures ahead of the builder, by threads where the host has them for
    // it; else each in its turn, when the builder takes it.
    MeasureAhead ahead_;
    LineOrder aheadlines_;  // the lines read ahead for measuring
    FileSpecList::Line aheadline_{};  // the last of them
    bool aheadheld_ = false;  // that line is read and not queued yet
};

}  // namespace

bool buildtree(const BuildSettings& settings, ImageTree& tree) { return TreeBuilder(settings, tree).build(); }
