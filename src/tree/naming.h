// How entries get their names in a directory, and which names clash: the
// 8.3 rule alone, or long names with unique 8.3 aliases. The tree builder
// sees only this seam.
#pragma once

#include "tree/tree.h"

#include <memory>
#include <string>

class Naming {
public:
    virtual ~Naming() = default;

    enum class Result { ok, refused, taken };

    /// Gives `node` its name in `dir` from the host or image name `name`:
    /// DIR_Name, and the long name where it needs one. `refused`, with
    /// `why` set, for a name the rule cannot carry; `taken`, with `found`
    /// set, when an entry of `dir` already bears that name.
    virtual Result name(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                        const char*& why) = 0;

    /// The boot manager's name: always a plain 8.3 name, since boot code
    /// looks for its entry as the root's first record.
    virtual Result shortonly(const DirList& dir, const std::string& name, TreeNode& node, TreeNode*& found,
                             const char*& why) = 0;

    /// The entry of `dir` that `name` names as a put line would name it;
    /// nullptr when there is none. Changes nothing.
    virtual TreeNode* find(const DirList& dir, const std::string& name) = 0;

    /// Records `node`, now an entry of `dir`, under the names it was given.
    virtual void add(const DirList& dir, TreeNode& node) = 0;

    /// The name a `file` line's entry is made from: its whole host path
    /// with 8.3 names, its last component with long names.
    virtual std::string filename(const std::string& hostpath) const = 0;
};

/// The 8.3 rule: names made by toshort, equal when their 11 bytes are.
std::unique_ptr<Naming> makeshortnaming();

/// Long names: a name that is not already an upper-case 8.3 name keeps its
/// own spelling in long-name records and gets an alias "BASIS~N" unique in
/// its directory. Names are equal when they are without regard to case.
std::unique_ptr<Naming> makelongnaming();
