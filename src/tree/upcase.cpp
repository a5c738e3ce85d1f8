/*
 * Capitals come by arithmetic for ASCII and by binary search for the rest, which needs the runs
 * sorted by first unit.
 */
#include "tree/upcase.h"

#include "tree/upcase_table.h"

#include <algorithm>
#include <iterator>

char16_t upcaseunit(char16_t unit) {
    if (unit < 0x80)
        return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    // the last run that starts at or before `unit`
    const UpcaseRun* run = std::upper_bound(std::begin(upcaseruns), std::end(upcaseruns), unit,
                                            [](char16_t u, const UpcaseRun& r) { return u < r.first; });
    // Every run starts above the unit, so there is none to step back to.
    if (run == std::begin(upcaseruns))
        return unit;
    --run;
    // With a step of 2, first + 1 leaves remainder 1 and stays itself.
    if (unit > run->last || (unit - run->first) % run->step != 0)
        return unit;
    return static_cast<char16_t>(unit + run->delta);
}
