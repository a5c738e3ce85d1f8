// What the host backends share: the test seam and a few constants. Only
// the files of src/host include this.
#pragma once

#include "host/host.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace hostseam {

/// True when this call of `op` is the one the test seam makes fail. A held
/// operation waits for its release instead, then goes on as usual.
bool injected(HostOp op);
/// True when a fault is set for this process: nothing then stays open and
/// every byte goes through the counted reads and writes.
bool active();
/// True when the seam makes this read come back short instead of failing.
bool shortread();
/// A path the host may open: no embedded NUL, which would silently name a
/// different, shorter path, and none the seam refuses.
bool openable(const std::string& path);

}  // namespace hostseam

/// True when standard output is a regular file or a disk: what a run may
/// name as its image.
bool stdoutisimagelike();
/// True when standard output is a pipe or a socket, whose reader may go.
bool stdoutispipe();
/// The identity of standard output while its lines are held back, one
/// that does not exist otherwise.
FileId heldstdoutid();
/// A new temporary file, open for reading and writing, that goes when it
/// is closed or the process ends: where held-back lines wait. Null when
/// none can be made.
std::FILE* newlinesfile();

/// Largest piece moved by one copy call; bounds the buffer of the fallback.
constexpr size_t hostcopychunk = 4u << 20;
