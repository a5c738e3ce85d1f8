#include "writer/map.h"

#include "deffile/deffile.h"
#include "record/guid.h"
#include "report/report.h"
#include "tree/geometry.h"
#include "writer/clusters.h"
#include "writer/partitiontable.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>

namespace {

// ---- JSON text ----

void appendnumber(std::string& out, uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Units of text in a JSON string: ASCII as it is, " and \ escaped, and
// everything else as \uXXXX, so that the map is ASCII whatever the names.
// Written in one go, as the names are most of the map.
template <typename Unit>
void appendescaped(std::string& out, const Unit* units, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    const size_t at = out.size();
    out.resize(at + 6 * n);  // the longest escape
    char* w = out.data() + at;
    for (size_t i = 0; i < n; ++i) {
        const unsigned unit = static_cast<std::make_unsigned_t<Unit>>(units[i]);
        if (unit == '"' || unit == '\\') {
            *w++ = '\\';
            *w++ = static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            *w++ = static_cast<char>(unit);
        } else {
            *w++ = '\\';
            *w++ = 'u';
            for (int shift = 12; shift >= 0; shift -= 4)
                *w++ = digits[(unit >> shift) & 15];
        }
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

// Bytes of a short name, a label or other ASCII text in a JSON string:
// those above 127 stand for themselves (U+0080 to U+00FF), as no code page
// is chosen for them.
void appendbytes(std::string& out, std::string_view bytes) { appendescaped(out, bytes.data(), bytes.size()); }

// The UTF-16 units of a long name or a GPT name in a JSON string, a
// surrogate pair as two escapes, as JSON writes a character outside the BMP.
void appendunits(std::string& out, std::u16string_view units) { appendescaped(out, units.data(), units.size()); }

// ASCII text as a JSON string, quotes and all.
std::string jsonbytes(std::string_view bytes) {
    std::string out = "\"";
    appendbytes(out, bytes);
    return out + '"';
}

std::string jsonunits(std::u16string_view units) {
    std::string out = "\"";
    appendunits(out, units);
    return out + '"';
}

void appendfield(std::string& out, const char* name, std::string_view value, bool last = false) {
    out += '"';
    out += name;
    out += "\": ";
    out += value;
    if (!last)
        out += ", ";
}

void appendfield(std::string& out, const char* name, uint64_t value, bool last = false) {
    out += '"';
    out += name;
    out += "\": ";
    appendnumber(out, value);
    if (!last)
        out += ", ";
}

// ---- the partition table, as it lies in the image ----

struct MappedPartition {
    uint32_t number;  // from 1, the place of its entry in the table; logical ones from 5, in the chain's order
    uint64_t start;
    uint64_t sectors;
    std::string type;  // "0x0C", or the type GUID
    std::string guid;  // JSON: a string, or null
    std::string name;  // JSON: a string, or null
    bool bootable;
};

struct MappedTable {
    std::string kind;
    std::string diskguid;  // JSON: a string, or null
    std::vector<MappedPartition> partitions;
};

// A read of the image, whose failure sets the line `failure` is to print.
bool readexactly(HostFile& image, uint64_t pos, void* buf, size_t n, std::string& failure) {
    if (image.readat(pos, buf, n))
        return true;
    failure = "could not read " + image.path();
    return false;
}

// The table is read back from the image rather than rebuilt: the MBR
// file's own records, which the volume's entry joins, are only there. An
// extended partition of the definition's is not listed: its logical
// partitions are, numbered from 5 as readers number them.
bool readtable(HostFile& image, const BuildSettings& settings, const VolumeLayout& layout, MappedTable& table,
               std::string& failure) {
    if (layout.firstsector == 0) {
        // the volume is the whole image: its boot sector is sector 0
        table.kind = "none";
        table.diskguid = "null";
        return true;
    }
    PartitionEntry mbr[4];
    if (!readexactly(image, partitiontableoffset, mbr, sizeof mbr, failure))
        return false;
    if (mbr[0].OSType == protectivetype) {
        std::vector<uint8_t> sector(layout.sectorbytes);
        if (!readexactly(image, layout.sectorpos(1), sector.data(), sector.size(), failure))
            return false;
        GptHeader header;
        std::memcpy(&header, sector.data(), sizeof header);
        if (std::memcmp(header.Signature, "EFI PART", 8) == 0) {
            table.kind = "gpt";
            table.diskguid = jsonbytes(formatguid(header.DiskGUID));
            std::vector<GptEntry> entries(header.NumberOfPartitionEntries);
            if (!readexactly(image, layout.sectorpos(header.PartitionEntryLBA), entries.data(),
                             entries.size() * sizeof(GptEntry), failure))
                return false;
            static const Guid unused{};
            for (uint32_t i = 0; i < entries.size(); ++i) {
                const GptEntry& e = entries[i];
                if (std::memcmp(&e.PartitionTypeGUID, &unused, sizeof unused) == 0)
                    continue;
                std::u16string name;
                for (const le16 unit : e.PartitionName) {
                    if (unit == 0)
                        break;
                    name += static_cast<char16_t>(unit);
                }
                table.partitions.push_back({i + 1, e.StartingLBA, e.EndingLBA - e.StartingLBA + 1,
                                            jsonbytes(formatguid(e.PartitionTypeGUID)),
                                            jsonbytes(formatguid(e.UniquePartitionGUID)), jsonunits(name),
                                            (e.Attributes & legacybiosbootable) != 0});
            }
            return true;
        }
    }
    table.kind = "mbr";
    table.diskguid = "null";
    const auto add = [&](uint32_t number, uint64_t start, const PartitionEntry& record) {
        char type[8];
        std::snprintf(type, sizeof type, "0x%02X", record.OSType);
        table.partitions.push_back({number, start, record.SizeInLBA, jsonbytes(type), "null", "null",
                                    record.BootIndicator == 0x80});
    };
    uint64_t extended = 0;  // the extended partition's first sector, where the table has one
    for (uint32_t i = 0; i < 4; ++i) {
        if (mbr[i].OSType == 0)
            continue;
        // with partition lines the table is the definition's: its extended
        // partition holds the logical ones, listed in its place
        if (!settings.partitions.empty() && mbr[i].OSType == extendedlbatype)
            extended = mbr[i].StartingLBA;
        else
            add(i + 1, mbr[i].StartingLBA, mbr[i]);
    }
    // the chain of EBRs: each the logical partition counted from it, and
    // the next EBR counted from the extended partition's start
    std::vector<uint8_t> sector(layout.sectorbytes);
    for (uint64_t ebr = extended, number = 5; ebr != 0 && number < 5 + maxlogicalpartitions; ++number) {
        if (!readexactly(image, layout.sectorpos(ebr), sector.data(), sector.size(), failure))
            return false;
        PartitionEntry records[2];
        std::memcpy(records, sector.data() + partitiontableoffset, sizeof records);
        add(static_cast<uint32_t>(number), ebr + records[0].StartingLBA, records[0]);
        ebr = records[1].OSType == extendedtype ? extended + records[1].StartingLBA : 0;
    }
    return true;
}

// ---- the entries ----

const char* fattypename(FatType type) {
    switch (type) {
    case FatType::fat12:
        return "FAT12";
    case FatType::fat16:
        return "FAT16";
    case FatType::fat32:
        return "FAT32";
    }
    return "";
}


// The map's text on its way into its file: a hundred thousand files make
// tens of megabytes, which go out a megabyte at a time. A failed write
// sets the line `failure` is to print; `stop`, once set, ends the text
// early, for a run that failed elsewhere.
class MapText {
public:
    MapText(HostFile& file, std::string& failure, const std::atomic<bool>& stop)
        : file_(file), failure_(failure), stop_(stop) {}
    std::string out;
    /// Writes out what is held once it is a megabyte.
    void spill() {
        if (out.size() >= (1u << 20))
            flush();
    }
    /// Writes out what is held; false when a write failed.
    bool flush() {
        if (failure_.empty() && !file_.writeat(at_, out.data(), out.size()))
            failure_ = "could not write " + file_.path();
        at_ += out.size();
        out.clear();
        return failure_.empty();
    }
    /// Whether there is no point in going on.
    bool stopped() const { return !failure_.empty() || stop_.load(std::memory_order_relaxed); }

private:
    HostFile& file_;
    std::string& failure_;
    const std::atomic<bool>& stop_;
    uint64_t at_ = 0;
};

// The entries' lines, each written straight into the map's text.
class MapWriter {
public:
    MapWriter(const VolumeLayout& layout, const Fat& fat, MapText& text)
        : layout_(layout), fat_(fat), text_(text), out_(text.out) {}

    // One line for each entry, depth first, each directory before its
    // entries: the order the clusters were handed out in.
    void entries(const DirList& root) {
        path_ = "/";
        if (layout_.rootentries != 0) {
            // FAT12's and FAT16's root: its own region after the FATs, no cluster
            begin(nullptr, ATTR_DIRECTORY, 0, 0);
            extent(0, 0, layout_.rootdirpos(), layout_.rootdirbytes(), true);
            out_ += "]}";
        } else {
            entry(nullptr, ATTR_DIRECTORY, 0, layout_.firstdatacluster, UINT64_MAX);
        }
        struct Level {
            const DirList* entries;
            DirList::const_iterator next;
            size_t pathlength;  // of the directory's path, without its "/"
        };
        std::vector<Level> stack{{&root, root.begin(), 0}};
        while (!stack.empty() && !text_.stopped()) {
            Level& level = stack.back();
            if (level.next == level.entries->end()) {
                path_.resize(level.pathlength);
                stack.pop_back();
                continue;
            }
            const TreeNode& node = *level.next++;
            if (node.entry.islabel())
                continue;
            const size_t parent = path_.size();
            if (parent > 1)
                path_ += '/';
            if (node.longname().empty())
                appendbytes(path_, shortnametext(node.entry.DIR_Name));
            else
                appendunits(path_, node.longname());
            name_ = parent + (parent > 1 ? 1 : 0);
            // a file's data ends with its size; a directory fills its clusters
            entry(&node, node.entry.DIR_Attr, node.entry.DIR_FileSize, node.entry.cluster(),
                  node.entry.isdir() ? UINT64_MAX : node.entry.DIR_FileSize);
            if (node.entry.isdir())
                stack.push_back({node.children.get(), node.children->begin(), parent});  // `level` may move
            else
                path_.resize(parent);
        }
    }

private:
    // An entry with the chain from `first` in the FAT, `bytes` of data
    // spread over it; `node` null for the root.
    void entry(const TreeNode* node, uint8_t attr, uint32_t size, uint32_t first, uint64_t bytes) {
        chainextents(fat_, first, runs_);
        begin(node, attr, size, runs_.empty() ? 0 : first);
        for (size_t i = 0; i < runs_.size(); ++i) {
            const uint64_t length = std::min<uint64_t>(bytes, static_cast<uint64_t>(runs_[i].count) * layout_.clusterbytes);
            bytes -= length;
            extent(runs_[i].first, runs_[i].count, layout_.clusterpos(runs_[i].first), length, i == 0);
        }
        out_ += "]}";
        text_.spill();
    }

    // Everything of the line up to its extents.
    void begin(const TreeNode* node, uint8_t attr, uint32_t size, uint32_t first) {
        out_ += node ? ",\n    {\"path\": \"" : "    {\"path\": \"";  // the root's line is the first
        out_ += path_;
        out_ += "\", \"shortname\": ";
        if (node) {
            out_ += '"';
            appendbytes(out_, shortnametext(node->entry.DIR_Name));
            out_ += '"';
        } else {
            out_ += "null";
        }
        out_ += ", \"longname\": ";
        if (node && !node->longname().empty()) {
            out_ += '"';
            out_.append(path_, name_, std::string::npos);  // the path's last component
            out_ += '"';
        } else {
            out_ += "null";
        }
        out_ += ", \"attributes\": \"";
        const std::pair<uint8_t, char> bits[] = {{ATTR_READ_ONLY, 'R'}, {ATTR_HIDDEN, 'H'}, {ATTR_SYSTEM, 'S'},
                                                 {ATTR_DIRECTORY, 'D'}, {ATTR_ARCHIVE, 'A'}};
        for (const auto& [bit, letter] : bits) {
            if (attr & bit)
                out_ += letter;
        }
        out_ += "\", ";
        appendfield(out_, "size", size);
        appendfield(out_, "firstcluster", first);
        appendfield(out_, "contiguous", runs_.size() <= 1 ? "true" : "false");
        out_ += "\"extents\": [";
    }

    void extent(uint32_t cluster, uint32_t clusters, uint64_t offset, uint64_t length, bool first) {
        out_ += first ? "{" : ", {";
        appendfield(out_, "cluster", cluster);
        appendfield(out_, "clusters", clusters);
        appendfield(out_, "sector", offset / layout_.sectorbytes);
        appendfield(out_, "offset", offset);
        appendfield(out_, "length", length, true);
        out_ += '}';
    }

    const VolumeLayout& layout_;
    const Fat& fat_;
    MapText& text_;
    std::string& out_;  // the text's
    std::string path_;  // the entry's, JSON text without its quotes
    size_t name_ = 0;   // where its last component starts in it
    std::vector<ClusterExtent> runs_;  // the entry's chain
};

bool writeimagemap(HostFile& file, const MapSources& from, const MappedTable& table, std::string& failure,
                   const std::atomic<bool>& stop) {
    const BuildSettings& settings = from.settings;
    const VolumeLayout& layout = from.layout;
    MapText text(file, failure, stop);
    std::string& out = text.out;
    out += "{\n";
    out += "  ";
    appendfield(out, "version", imagemapversion, true);
    out += ",\n  \"image\": {";
    appendfield(out, "length", layout.imagebytes);
    appendfield(out, "sectorsize", layout.sectorbytes, true);
    out += "},\n  \"partitiontable\": {";
    appendfield(out, "kind", jsonbytes(table.kind));
    appendfield(out, "diskguid", table.diskguid);
    out += "\"partitions\": [\n";
    std::string volumepartition = "null";
    for (const MappedPartition& p : table.partitions) {
        out += "    {";
        appendfield(out, "number", p.number);
        appendfield(out, "start", p.start);
        appendfield(out, "length", p.sectors);
        appendfield(out, "type", p.type);
        appendfield(out, "guid", p.guid);
        appendfield(out, "name", p.name);
        appendfield(out, "bootable", p.bootable ? "true" : "false", true);
        out += "},\n";
        if (p.start == layout.firstsector && volumepartition == "null")
            volumepartition = std::to_string(p.number);
    }
    if (!table.partitions.empty())
        out.erase(out.size() - 2, 1);  // the last one's comma
    out += "  ]},\n  \"volume\": {";
    appendfield(out, "fattype", jsonbytes(fattypename(layout.fattype)));
    appendfield(out, "partition", volumepartition);
    appendfield(out, "start", layout.firstsector);
    appendfield(out, "sectors", layout.sectors);
    appendfield(out, "clustersize", layout.clusterbytes);
    appendfield(out, "reservedsectors", layout.reservedsectors);
    appendfield(out, "fats", layout.numfats);
    appendfield(out, "fatsectors", layout.fatsz);
    appendfield(out, "rootentries", layout.rootentries);
    appendfield(out, "firstdatasector", layout.firstdatasector);
    appendfield(out, "clusters", layout.dataclus);
    char volumeid[16];
    std::snprintf(volumeid, sizeof volumeid, "%04X-%04X", static_cast<unsigned>(settings.volumeid >> 16),
                  static_cast<unsigned>(settings.volumeid & 0xFFFF));
    appendfield(out, "volumeid", jsonbytes(volumeid));
    std::string label = settings.label;
    label.erase(label.find_last_not_of(' ') + 1);
    appendfield(out, "label", settings.label.empty() ? "null" : jsonbytes(label), true);
    out += "},\n  \"entries\": [\n";
    MapWriter(layout, from.fat, text).entries(from.root);
    out += "\n  ]\n}\n";
    return text.flush();
}

}  // namespace

void chainextents(const Fat& fat, uint32_t first, std::vector<ClusterExtent>& extents) {
    extents.clear();
    uint32_t cluster = first;
    // a chain is never longer than the FAT, whatever its entries say
    for (uint32_t steps = 0; cluster >= 2 && cluster < fat.count && steps < fat.count; ++steps) {
        if (!extents.empty() && extents.back().first + extents.back().count == cluster)
            ++extents.back().count;
        else
            extents.push_back({cluster, 1});
        const uint32_t next = fat.entries[cluster] & 0x0FFFFFFF;
        if (next >= fatendofchain)
            break;
        cluster = next;
    }
}

std::string shortnametext(const uint8_t (&name)[11]) {
    std::string base(reinterpret_cast<const char*>(name), 8), ext(reinterpret_cast<const char*>(name) + 8, 3);
    if (static_cast<uint8_t>(base[0]) == RDDEM)
        base[0] = static_cast<char>(DDEM);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

void ImageMap::start(HostFile& file, const MapSources& from) {
    if (!file.isopen())
        return;
    file_ = &file;
    from_.emplace(from);
    // under the test seam the host's calls are counted in one order
    if (hostfaultset())
        return;
    try {
        thread_ = std::thread([this] { make(); });
    } catch (const std::exception&) {
        // no thread (a process cap, no memory for a stack): `finish` makes it
    }
}

void ImageMap::make() {
    try {
        MappedTable table;
        if (readtable(from_->image, from_->settings, from_->layout, table, failure_))
            writeimagemap(*file_, *from_, table, failure_, stop_);
    } catch (...) {
        thrown_ = std::current_exception();  // out of memory, told by the run as ever
    }
}

bool ImageMap::finish() {
    if (!file_)
        return true;
    if (thread_.joinable())
        thread_.join();
    else
        make();
    if (thrown_)
        std::rethrow_exception(std::exchange(thrown_, nullptr));
    if (!failure_.empty()) {
        reportline("%s\n", failure_.c_str());
        return false;
    }
    return true;
}

ImageMap::~ImageMap() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}
