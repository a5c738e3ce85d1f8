// The dependency file: one make rule naming the image and every host file
// and directory the run read, so that make and ninja rebuild the image when
// any of them changes.
#pragma once

#include "host/host.h"
#include "host/inputs.h"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct BuildSettings;

/// `path` as make and ninja read it in a rule, the way gcc writes it: a
/// blank gets a backslash, and the backslashes right before it are
/// doubled; `#` and `:` get a backslash; `$` is doubled. False for a path
/// no rule can hold: empty, ending in a backslash, or holding a character
/// ninja cannot read, a control character (a line break, a tab, a NUL) or
/// one of " & ' * ; < > ? ^ ` |.
bool escapedeppath(std::string_view path, std::string& escaped);

/// The rule "TARGET: INPUTS", one input a line with a backslash at the end
/// of every line but the last; each input once, in the order first noted;
/// then an empty rule "INPUT:" for each, as gcc -MP writes them. False,
/// with `unnamable` set, for a path no rule can hold.
bool makedeprule(const std::string& target, const std::vector<std::string_view>& inputs, std::string& rule,
                 std::string& unnamable);

/// Notes the MBR and boot sector files in `record`: the image's opening
/// reads them next, and they are inputs too.
void notecontainerinputs(const BuildSettings& settings, InputRecord& record);

/// A file the run writes beside the image (the dependency file, a map):
/// its name in the lines ("depfile") and its path, empty when not asked for.
struct SideFile {
    const char* what;
    std::string path;
};

/// Refuses `files[index]` when it would take the place of the image (one
/// not made yet included), of an input `record` notes, or of one of the
/// `files` before it (the later of two that meet is the one refused),
/// however either is spelled: "WHAT is the outfile PATH",
/// "WHAT is an input PATH", "WHAT is the OTHER PATH". Runs before anything
/// is written, once every input but the container's is noted. Returns
/// false after printing its line.
bool checksidefile(const std::vector<SideFile>& files, size_t index, const BuildSettings& settings,
                   const InputRecord& record);

/// The new file that takes the place of `path` only with `commitsidefile`,
/// so that a run that fails before leaves the earlier file as it was. Not
/// open, after its line, when it cannot be made.
HostFile createsidefile(const std::string& path);

/// Writes the rule for the image `settings` name into `depfile`, from
/// `createsidefile`. Runs once the tree is built and before the image is
/// opened, so that a refusal comes before anything is written. Returns
/// false after printing its line.
bool writedeprule(const BuildSettings& settings, const InputRecord& record, HostFile& depfile);

/// Puts a file from `createsidefile` in its place; true for one not open,
/// not asked for. False after printing its line.
bool commitsidefile(HostFile& file);
