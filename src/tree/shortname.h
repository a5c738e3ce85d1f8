// 8.3 short names: the name every entry carries in DIR_Name, alone or as
// the alias of a long name.
#pragma once

#include "record/dirent.h"

#include <cstdint>
#include <string>

/// Fills the 11 bytes of DIR_Name from `name`: base in 0..7, extension in
/// 8..10, both padded with spaces. Bytes that are not short-name characters
/// are dropped, letters are upper-cased, over-long parts are cut. Returns
/// false, with 11 spaces written, for a name without a usable base.
bool toshort(uint8_t* shortname, const std::string& name);
