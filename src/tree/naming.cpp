#include "tree/naming.h"

#include "host/host.h"
#include "tree/longname.h"
#include "tree/shortname.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <unordered_map>
#include <vector>

namespace {

std::string shortkey(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 11); }

// Every directory's entries by name, so that a lookup costs the same in a
// directory of fifty thousand entries as in one of five. Names within one
// directory are unique, so the first match is the only one.
using NameIndex = std::pmr::unordered_map<std::string, DirEntWrap*>;

// One directory's entries by their 11-byte names, for the 8.3 rule: open
// addressing over the nodes themselves, so that an entry costs one slot and
// no key of its own; a volume may hold a million of them.
class ShortIndex {
public:
    DirEntWrap* find(const uint8_t* name) const {
        if (slots_.empty())
            return nullptr;
        for (size_t at = hashof(name) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            DirEntWrap* node = slots_[at];
            if (!node || std::memcmp(node->entry.DIR_Name, name, sizeof node->entry.DIR_Name) == 0)
                return node;
        }
    }

    // `node`'s name is not in the index yet
    void insert(DirEntWrap* node) {
        if (2 * (used_ + 1) > slots_.size())
            grow();
        place(slots_, node);
        ++used_;
    }

private:
    static size_t hashof(const uint8_t* name) {
        uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a
        for (int i = 0; i < 11; ++i)
            hash = (hash ^ name[i]) * 0x100000001b3u;
        return static_cast<size_t>(hash ^ (hash >> 32));
    }

    static void place(std::vector<DirEntWrap*>& slots, DirEntWrap* node) {
        size_t at = hashof(node->entry.DIR_Name) & (slots.size() - 1);
        while (slots[at])
            at = (at + 1) & (slots.size() - 1);
        slots[at] = node;
    }

    // at most half the slots taken, so that a lookup ends soon
    void grow() {
        std::vector<DirEntWrap*> bigger(std::max<size_t>(8, 2 * slots_.size()), nullptr);
        for (DirEntWrap* node : slots_)
            if (node)
                place(bigger, node);
        slots_.swap(bigger);
    }

    std::vector<DirEntWrap*> slots_;  // a power of two of them
    size_t used_ = 0;
};

class ShortNaming : public Naming {
public:
    Result name(const DirList& dir, const std::string& name, DirEntWrap& node, DirEntWrap*& found,
                const char*& why) override {
        why = nullptr;
        if (!toshort(node.entry.DIR_Name, name))
            return Result::refused;
        found = indexes_[&dir].find(node.entry.DIR_Name);
        return found ? Result::taken : Result::ok;
    }

    Result shortonly(const DirList& dir, const std::string& name, DirEntWrap& node, DirEntWrap*& found,
                     const char*& why) override {
        return this->name(dir, name, node, found, why);
    }

    void add(const DirList& dir, DirEntWrap& node) override { indexes_[&dir].insert(&node); }

    // the name comes from the whole source path, directories and all
    std::string filename(const std::string& hostpath) const override { return hostpath; }

private:
    std::unordered_map<const DirList*, ShortIndex> indexes_;
};

// One directory's names with long names: each entry under the case-folded
// name a reader shows ('L') and under its 8.3 name ('S'); and for each
// alias basis the next tail number to try ('T').
struct LongDir {
    NameIndex names;
    std::pmr::unordered_map<std::string, unsigned> nexttail;
};

std::string longkey(std::u16string_view name) {
    const std::u16string folded = foldname(name);
    std::string key(1, 'L');
    for (char16_t u : folded) {
        key += static_cast<char>(u & 0xFF);
        key += static_cast<char>(u >> 8);
    }
    return key;
}

// The name a reader shows for an entry without long-name records.
std::u16string shownname(const uint8_t* name) {
    std::u16string shown;
    for (int i = 0; i < 8 && name[i] != ' '; ++i)
        shown += static_cast<char16_t>(i == 0 && name[i] == 0x05 ? 0xE5 : name[i]);
    if (name[8] != ' ')
        shown += u'.';
    for (int i = 8; i < 11 && name[i] != ' '; ++i)
        shown += static_cast<char16_t>(name[i]);
    return shown;
}

class LongNaming : public Naming {
public:
    Result name(const DirList& dir, const std::string& name, DirEntWrap& node, DirEntWrap*& found,
                const char*& why) override {
        std::u16string units;
        const NameStatus status = toutf16(name, units);
        if (status != NameStatus::ok) {
            why = namestatustext(status);
            return Result::refused;
        }
        LongDir& names = dirs_[&dir];
        if (const auto at = names.names.find(longkey(units)); at != names.names.end()) {
            found = at->second;
            return Result::taken;
        }
        if (isplainshortname(name, node.entry.DIR_Name)) {
            // a plain name is its own 8.3 name: an alias that took it moves on
            const std::string key = 'S' + shortkey(node.entry.DIR_Name);
            const auto alias = names.names.find(key);
            if (alias != names.names.end()) {
                DirEntWrap* owner = alias->second;
                alias->second = &node;  // held for this name until `add`
                givealias(names, *owner);
                names.names.emplace('S' + shortkey(owner->entry.DIR_Name), owner);
            }
            return Result::ok;
        }
        node.setlongname(units);
        givealias(names, node);
        return Result::ok;
    }

    Result shortonly(const DirList& dir, const std::string& name, DirEntWrap& node, DirEntWrap*& found,
                     const char*& why) override {
        why = nullptr;
        if (!toshort(node.entry.DIR_Name, name))
            return Result::refused;
        LongDir& names = dirs_[&dir];
        for (const std::string& key : {longkey(shownname(node.entry.DIR_Name)), 'S' + shortkey(node.entry.DIR_Name)}) {
            if (const auto at = names.names.find(key); at != names.names.end()) {
                found = at->second;
                return Result::taken;
            }
        }
        return Result::ok;
    }

    void add(const DirList& dir, DirEntWrap& node) override {
        LongDir& names = dirs_[&dir];
        const std::u16string shown =
            node.longname().empty() ? shownname(node.entry.DIR_Name) : std::u16string(node.longname());
        names.names.insert_or_assign(longkey(shown), &node);
        names.names.insert_or_assign('S' + shortkey(node.entry.DIR_Name), &node);
    }

    std::string filename(const std::string& hostpath) const override { return hostbasename(hostpath); }

private:
    // The basis name alone where it gives the long name back and is free;
    // else the basis with the first free tail "~N".
    void givealias(LongDir& names, DirEntWrap& node) {
        const ShortBasis basis = makebasis(node.longname());
        std::memcpy(node.entry.DIR_Name, basis.name, sizeof basis.name);
        if (!basis.needstail && names.names.count('S' + shortkey(basis.name)) == 0)
            return;
        unsigned& next = names.nexttail.try_emplace(shortkey(basis.name), 1).first->second;
        do
            applytail(node.entry.DIR_Name, basis.name, next++);
        while (names.names.count('S' + shortkey(node.entry.DIR_Name)) != 0);
    }

    std::pmr::unordered_map<const DirList*, LongDir> dirs_;
};

}  // namespace

std::unique_ptr<Naming> makeshortnaming() { return std::make_unique<ShortNaming>(); }
std::unique_ptr<Naming> makelongnaming() { return std::make_unique<LongNaming>(); }
