// GUIDs as UEFI stores them: the first three fields
// little-endian, the last eight bytes as they are written. Also their text
// form and name-based GUIDs (RFC 9562 version 5), so that the same inputs
// always give the same GUIDs.
#pragma once

#include "record/le.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// EFI_GUID. The text form "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" is
/// Data1-Data2-Data3-Data4[0..1]-Data4[2..7], each field in hexadecimal.
struct Guid {
    le32 Data1;        // 0
    le16 Data2;        // 4
    le16 Data3;        // 6
    uint8_t Data4[8];  // 8
};
static_assert(sizeof(Guid) == 16);
static_assert(offsetof(Guid, Data2) == 4);
static_assert(offsetof(Guid, Data3) == 6);
static_assert(offsetof(Guid, Data4) == 8);

/// The value of a hexadecimal digit of either case; -1 for any other
/// character.
int hexvalue(char c);

/// The GUID of `text` in the form above, hexadecimal digits of either
/// case; false for any other text.
bool parseguid(std::string_view text, Guid& guid);

/// The text form, upper case.
std::string formatguid(const Guid& guid);

/// The version 5 (name-based, SHA-1) UUID of `name` in the namespace
/// `space`: SHA-1 over the namespace's 16 bytes in text order and the name,
/// its first 16 bytes with the version and the variant set.
Guid nameguid(const Guid& space, std::string_view name);

/// SHA-1 (FIPS 180-4) of n bytes.
std::array<uint8_t, 20> sha1(const void* data, size_t n);
