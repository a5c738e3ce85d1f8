// For the tests of a source that changes: a wait for the file system's
// clock, so that a change gives the file a stamp of its own.
#pragma once

#include "host/host.h"

#include <filesystem>
#include <fstream>
#include <string>

/// Waits until the file system's clock has moved past the stamp of the
/// file at `path`, so that whatever changes the file next gives it a stamp
/// of its own: a file beside it is made anew until its stamp is later.
/// False when the clock stands still.
inline bool waitpaststamp(const std::string& path) {
    FileState file;
    if (!HostFile::openread(path, file).isopen())
        return false;
    const std::string probe = path + ".clock";
    for (long tries = 0; tries < 10000000; ++tries) {
        std::ofstream(probe, std::ios::binary).put('x');
        FileState made;
        const bool later = HostFile::openread(probe, made).isopen() && made.stamp.changed > file.stamp.changed &&
                           made.stamp.modified > file.stamp.modified;
        if (later) {
            std::filesystem::remove(probe);
            return true;
        }
    }
    return false;
}
