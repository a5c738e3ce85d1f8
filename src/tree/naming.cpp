#include "tree/naming.h"

#include "host/host.h"
#include "tree/longname.h"
#include "tree/shortname.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory_resource>
#include <unordered_map>
#include <vector>

namespace {

std::string shortkey(const uint8_t* name) { return std::string(reinterpret_cast<const char*>(name), 11); }

// A name's hash for the tables below, which only this process sees: eight
// bytes a step, mixed by multiplying, and the end folded down into the
// low bits that pick a slot.
uint64_t hashbytes(const void* bytes, size_t n) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    constexpr uint64_t mix = 0x9E3779B97F4A7C15u;
    uint64_t hash = n * mix;
    for (; n >= 8; at += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, at, 8);
        hash = (hash ^ word) * mix;
        hash ^= hash >> 32;
    }
    uint64_t last = 0;
    std::memcpy(&last, at, n);
    hash = (hash ^ last) * mix;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9u;
    return hash ^ (hash >> 32);
}

uint64_t shorthash(const uint8_t* name) { return hashbytes(name, 11); }

bool sameshort(const TreeNode& node, const uint8_t* name) {
    return std::memcmp(node.entry.DIR_Name, name, sizeof node.entry.DIR_Name) == 0;
}

// One directory's entries by one of their names, so that a lookup costs the
// same in a directory of fifty thousand entries as in one of five: open
// addressing over the entries themselves, each slot holding the name's hash
// beside its entry, so that a miss looks at no entry, and a directory's
// slots lie together however the lines that fill it interleave. Names
// within one directory are unique, so the first match is the only one;
// what makes two names the same is the caller's.
class NodeTable {
public:
    // The slot's entry for the name hashing to `hash` that `same` accepts;
    // nullptr when there is none.
    template <typename Same>
    TreeNode** find(uint64_t hash, Same same) {
        if (slots_.empty())
            return nullptr;
        for (size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[at];
            if (!slot.node)
                return nullptr;
            if (slot.hash == hash && same(*slot.node))
                return &slot.node;
        }
    }

    // the name is not in the table yet
    void insert(uint64_t hash, TreeNode* node) {
        if (2 * (used_ + 1) > slots_.size())
            grow();  // at most half the slots taken, so that a lookup ends soon
        place(slots_, Slot{hash, node});
        ++used_;
    }

private:
    struct Slot {
        uint64_t hash;
        TreeNode* node;  // null: free
    };

    static void place(std::vector<Slot>& slots, Slot slot) {
        size_t at = slot.hash & (slots.size() - 1);
        while (slots[at].node)
            at = (at + 1) & (slots.size() - 1);
        slots[at] = slot;
    }

    void grow() {
        std::vector<Slot> bigger(std::max<size_t>(8, 2 * slots_.size()), Slot{0, nullptr});
        for (const Slot& slot : slots_)
            if (slot.node)
                place(bigger, slot);
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;  // a power of two of them
    size_t used_ = 0;
};

class ShortNaming : public Naming {
public:
    Result name(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                const char*& why) override {
        why = nullptr;
        if (!toshort(node.entry.DIR_Name, name))
            return Result::refused;
        const uint8_t* wanted = node.entry.DIR_Name;
        TreeNode** at = indexes_[&dir].find(shorthash(wanted), [&](const TreeNode& e) { return sameshort(e, wanted); });
        if (!at)
            return Result::ok;
        found = *at;
        return Result::taken;
    }

    Result shortonly(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                     const char*& why) override {
        return this->name(dir, name, node, found, why);
    }

    TreeNode* find(const DirList& dir, const std::string& name) override {
        uint8_t wanted[11];
        const auto index = indexes_.find(&dir);
        if (index == indexes_.end() || !toshort(wanted, name))
            return nullptr;
        TreeNode** at = index->second.find(shorthash(wanted), [&](const TreeNode& e) { return sameshort(e, wanted); });
        return at ? *at : nullptr;
    }

    void add(const DirList& dir, TreeNode& node) override {
        indexes_[&dir].insert(shorthash(node.entry.DIR_Name), &node);
    }

    // the name comes from the whole source path, directories and all
    std::string filename(const std::string& hostpath) const override { return hostpath; }

private:
    std::unordered_map<const DirList*, NodeTable> indexes_;
};

// The name a reader shows for an entry without long-name records.
std::u16string shownname(const uint8_t* name) {
    std::u16string shown;
    for (int i = 0; i < 8 && name[i] != ' '; ++i)
        shown += static_cast<char16_t>(i == 0 && name[i] == RDDEM ? DDEM : name[i]);
    if (name[8] != ' ')
        shown += u'.';
    for (int i = 8; i < 11 && name[i] != ' '; ++i)
        shown += static_cast<char16_t>(name[i]);
    return shown;
}

// The case-folded name a reader shows for an entry, which two entries of
// one directory may not share.
std::u16string foldedshown(const TreeNode& node) {
    return node.longname().empty() ? foldname(shownname(node.entry.DIR_Name)) : foldname(node.longname());
}

uint64_t longhash(std::u16string_view folded) { return hashbytes(folded.data(), folded.size() * sizeof(char16_t)); }

// One directory's names with long names: each entry under the case-folded
// name a reader shows and under its 8.3 name; and for each alias basis the
// next tail number to try.
struct LongDir {
    NodeTable shown;
    NodeTable shortnames;
    std::pmr::unordered_map<std::string, unsigned> nexttail;

    TreeNode** findshown(std::u16string_view folded) { return findshown(folded, longhash(folded)); }
    TreeNode** findshown(std::u16string_view folded, uint64_t hash) {
        return shown.find(hash, [&](const TreeNode& e) { return foldedshown(e) == folded; });
    }
    TreeNode** findshort(const uint8_t* name) {
        return shortnames.find(shorthash(name), [&](const TreeNode& e) { return sameshort(e, name); });
    }
};

class LongNaming : public Naming {
public:
    Result name(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                const char*& why) override {
        named_.dir = nullptr;
        std::u16string units;
        const NameStatus status = toutf16(name, units);
        if (status != NameStatus::ok) {
            why = namestatustext(status);
            return Result::refused;
        }
        LongDir& names = dirs_[&dir];
        std::u16string folded = foldname(units);
        const uint64_t hash = longhash(folded);
        if (TreeNode** at = names.findshown(folded, hash)) {
            found = *at;
            return Result::taken;
        }
        // a plain name is shown as it is written, a long one as its records
        // spell it: either way `add` files the entry under this folded name
        named_ = Named{&dir, std::move(folded), hash};
        if (isplainshortname(name, node.entry.DIR_Name)) {
            // a plain name is its own 8.3 name: an alias that took it moves on
            if (TreeNode** alias = names.findshort(node.entry.DIR_Name)) {
                TreeNode* owner = *alias;
                *alias = &node;  // held for this name until `add`
                givealias(names, *owner);
                names.shortnames.insert(shorthash(owner->entry.DIR_Name), owner);
            }
        } else {
            node.setlongname(units);
            givealias(names, node);
        }
        std::memcpy(named_.shortname, node.entry.DIR_Name, sizeof named_.shortname);
        named_.longname = node.longname().data();
        return Result::ok;
    }

    Result shortonly(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                     const char*& why) override {
        why = nullptr;
        named_.dir = nullptr;
        if (!toshort(node.entry.DIR_Name, name))
            return Result::refused;
        LongDir& names = dirs_[&dir];
        TreeNode** at = names.findshown(foldname(shownname(node.entry.DIR_Name)));
        if (!at)
            at = names.findshort(node.entry.DIR_Name);
        if (!at)
            return Result::ok;
        found = *at;
        return Result::taken;
    }

    // by the name a reader shows, as `name` finds a taken one; an alias
    // names nothing here, as it would name a new entry in a put line
    TreeNode* find(const DirList& dir, const std::string& name) override {
        std::u16string units;
        const auto names = dirs_.find(&dir);
        if (names == dirs_.end() || toutf16(name, units) != NameStatus::ok)
            return nullptr;
        TreeNode** at = names->second.findshown(foldname(units));
        return at ? *at : nullptr;
    }

    void add(const DirList& dir, TreeNode& node) override {
        LongDir& names = dirs_[&dir];
        // the entry `name` just named, moved here: its folded name is known
        const bool justnamed = named_.dir == &dir && named_.longname == node.longname().data() &&
                               std::memcmp(named_.shortname, node.entry.DIR_Name, sizeof named_.shortname) == 0;
        const std::u16string folded = justnamed ? std::move(named_.folded) : foldedshown(node);
        const uint64_t hash = justnamed ? named_.hash : longhash(folded);
        named_.dir = nullptr;
        if (TreeNode** at = names.findshown(folded, hash))
            *at = &node;
        else
            names.shown.insert(hash, &node);
        if (TreeNode** at = names.findshort(node.entry.DIR_Name))
            *at = &node;  // the name `name` held for it
        else
            names.shortnames.insert(shorthash(node.entry.DIR_Name), &node);
    }

    std::string filename(const std::string& hostpath) const override { return hostbasename(hostpath); }

private:
    // The basis name alone where it gives the long name back and is free;
    // else the basis with the first free tail "~N".
    void givealias(LongDir& names, TreeNode& node) {
        const ShortBasis basis = makebasis(node.longname());
        std::memcpy(node.entry.DIR_Name, basis.name, sizeof basis.name);
        if (!basis.needstail && !names.findshort(basis.name))
            return;
        unsigned& next = names.nexttail.try_emplace(shortkey(basis.name), 1).first->second;
        do {
            // A basis's counter moves past one number for each alias given
            // (one for each long name, one for each plain name that takes
            // an alias back) and for each name already taken, so it stays
            // below three times a directory's records: applytail's range.
            static_assert(3 * static_cast<uint64_t>(maxdirrecords) < maxtail);
            assert(next <= maxtail);
            applytail(node.entry.DIR_Name, basis.name, next++);
        } while (names.findshort(node.entry.DIR_Name));
    }

    std::pmr::unordered_map<const DirList*, LongDir> dirs_;
    // What the last `name` that gave a name found, for the `add` that
    // follows: the directory (none once used), the folded name shown and
    // its hash, and the entry's names, which tell it from any other.
    struct Named {
        const DirList* dir = nullptr;
        std::u16string folded;
        uint64_t hash = 0;
        uint8_t shortname[11] = {};
        const char16_t* longname = nullptr;
    } named_;
};

}  // namespace

std::unique_ptr<Naming> makeshortnaming() { return std::make_unique<ShortNaming>(); }
std::unique_ptr<Naming> makelongnaming() { return std::make_unique<LongNaming>(); }
