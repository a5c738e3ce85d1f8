#include "deffile/sourcedate.h"

#include "report/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// What FAT can stamp, in seconds since 1970 in UTC
constexpr int64_t firststamp = 315532800;   // 1980-01-01 00:00:00
constexpr int64_t laststamp = 4354819199;   // 2107-12-31 23:59:59

// The civil date of a count of days since 1970-01-01 in the proleptic
// Gregorian calendar, counted from March so that the leap day comes last
// in its year (H. Hinnant's civil_from_days); `days` is not negative here.
void civilfromdays(int64_t days, int& year, int& month, int& day) {
    const int64_t z = days + 719468;  // days since 0000-03-01
    const int64_t era = z / 146097;   // 400-year cycles
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;  // 0 is March
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

}  // namespace

bool parseepoch(std::string_view text, int64_t& seconds) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty())
        return false;
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        value = value > (most - digit) / 10 ? most : value * 10 + digit;
    }
    seconds = negative ? -value : value;
    return true;
}

void stampofepoch(int64_t seconds, uint16_t& date, uint16_t& time) {
    seconds = std::clamp(seconds, firststamp, laststamp);
    constexpr int64_t perday = 86400;
    int year = 0, month = 0, day = 0;
    civilfromdays(seconds / perday, year, month, day);
    const int64_t ofday = seconds % perday;
    date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    time = static_cast<uint16_t>(ofday / 3600 << 11 | ofday / 60 % 60 << 5 | ofday % 60 / 2);  // 2-second steps
}

std::string stamptext(uint16_t date, uint16_t time) {
    char text[20];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), date >> 5 & 0xF, date & 0x1F,
                  time >> 11, time >> 5 & 0x3F, (time & 0x1F) * 2);
    return text;
}

bool applysourcedate(const char* value, BuildSettings& settings) {
    // a time line sets a date, which is never 0
    if (value == nullptr || settings.stampdate != 0)
        return true;
    int64_t seconds = 0;
    if (!parseepoch(value, seconds)) {
        // the value as one line, whatever bytes it holds
        std::string shown = value;
        std::replace_if(
            shown.begin(), shown.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; }, '?');
        reportline("error bad SOURCE_DATE_EPOCH %s\n", shown.c_str());
        return false;
    }
    stampofepoch(seconds, settings.stampdate, settings.stamptime);
    reportline("time: %s from SOURCE_DATE_EPOCH\n", stamptext(settings.stampdate, settings.stamptime).c_str());
    return true;
}

bool readsourcedate(BuildSettings& settings) { return applysourcedate(std::getenv("SOURCE_DATE_EPOCH"), settings); }
