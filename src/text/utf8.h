// Text as the host gives it, UTF-8, turned into the UTF-16 units that long
// names and GPT partition names hold.
#pragma once

#include <string>

/// The UTF-16 units of the UTF-8 text `utf8`; false, `units` empty, where
/// it is not the shortest UTF-8 form of code points up to 0x10FFFF.
bool utf8to16(const std::string& utf8, std::u16string& units);
