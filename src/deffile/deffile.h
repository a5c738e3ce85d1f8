// The definition file: one command a line, read into BuildSettings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

/// One file to place: its host path and its directory inside the image
/// (empty for the root), both exactly as written.
struct FileSpec {
    std::string file;
    std::string dir;
};

struct BuildSettings {
    std::string bootsector;
    std::string mbr;
    std::string outfile;
    std::string bootmgr;
    uint32_t dataclus = 0;      // requested data clusters, final after sizing
    uint32_t mintotalclus = 0;  // clusters the contents need
    std::vector<FileSpec> files;
};

/// Next token of `line` from `pos`, advancing `pos`: a run of ASCII letters
/// and digits, a double-quoted string (without its quotes), or any other
/// single character. Blanks and tabs in front are skipped; at the end of the
/// line the token is empty.
std::string gettoken(const std::string& line, size_t& pos);

/// Reads a definition file into `settings`, printing each command's line.
/// A file that cannot be opened reads as one without lines. Returns false
/// after printing the line of the first command it cannot accept.
bool readdeffile(const std::string& path, BuildSettings& settings);

/// The same, from an open stream.
bool readdeffile(std::istream& in, BuildSettings& settings);
