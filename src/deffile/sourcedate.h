// SOURCE_DATE_EPOCH: the time a reproducible build gives what it makes,
// here the stamp of every entry where the definition has no time line.
#pragma once

#include "deffile/deffile.h"

#include <cstdint>
#include <string>
#include <string_view>

/// The seconds since 1970-01-01 00:00:00 UTC of a SOURCE_DATE_EPOCH value:
/// ASCII digits, with a minus sign before them for a time before 1970, as
/// `date +%s` prints it. False for anything else, the empty value among
/// them. A count too large for 64 bits saturates: it is clamped anyway.
bool parseepoch(std::string_view text, int64_t& seconds);

/// FAT's packed date and time of `seconds` since 1970 in UTC, taken down to
/// the even second and clamped to what FAT holds: 1980-01-01 00:00:00 to
/// 2107-12-31 23:59:58.
void stampofepoch(int64_t seconds, uint16_t& date, uint16_t& time);

/// "YYYY-MM-DD HH:MM:SS" of FAT's packed date and time.
std::string stamptext(uint16_t date, uint16_t time);

/// Where the definition has no time line and `value`, the environment's
/// SOURCE_DATE_EPOCH (null where it is not set), is set, every entry gets
/// its time: the stamp is printed as "time: STAMP from SOURCE_DATE_EPOCH".
/// A time line leaves the variable unread. False after printing "error bad
/// SOURCE_DATE_EPOCH VALUE" for a value that is no count of seconds.
bool applysourcedate(const char* value, BuildSettings& settings);

/// The same with the environment's SOURCE_DATE_EPOCH.
bool readsourcedate(BuildSettings& settings);
