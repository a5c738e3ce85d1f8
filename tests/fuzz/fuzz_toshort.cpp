// Fuzz target: toshort on any bytes, checking what every short name must be.
#include "tree/shortname.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t name[12];
    name[11] = 0xAB;
    const bool ok = toshort(name, std::string(reinterpret_cast<const char*>(data), size));
    if (name[11] != 0xAB)
        __builtin_trap();  // wrote past DIR_Name
    if (!ok) {
        for (int i = 0; i < 11; ++i)
            if (name[i] != ' ')
                __builtin_trap();
        return 0;
    }
    if (name[0] == ' ' || name[0] == 0xE5)
        __builtin_trap();  // a blank or free-entry first byte
    for (int i = 0; i < 11; ++i) {
        const bool allowed = name[i] == ' ' || (isshortchar(name[i]) && !(name[i] >= 'a' && name[i] <= 'z')) ||
                             (i == 0 && name[i] == 0x05);
        if (!allowed)
            __builtin_trap();
        // a part's padding runs to its end: no kept byte after a space
        if (i != 0 && i != 8 && name[i] != ' ' && name[i - 1] == ' ')
            __builtin_trap();
    }
    return 0;
}
