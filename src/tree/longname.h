// VFAT long names: checking a host name, its 8.3 alias and the long-name
// records that go before the alias's directory entry.
#pragma once

#include "record/le.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class NameStatus { ok, badutf8, toolong, badchar, badend, reserved };

/// Decodes the UTF-8 host name `utf8` into `name`, which is left empty on
/// any refusal: bytes that are not the shortest UTF-8 form of a code point
/// (surrogates and code points above 0x10FFFF included) are badutf8; more
/// than 255 UTF-16 units toolong; the empty name, "." and ".." reserved;
/// a control character, one of " * / : < > ? \ |, U+FFFE or U+FFFF (the
/// noncharacter that fills the records) badchar; a last character that is
/// a period or a space badend.
NameStatus toutf16(const std::string& utf8, std::u16string& name);

/// A few words on why a name was refused, for the printed line.
const char* namestatustext(NameStatus status);

/// True when `name` is already an upper-case 8.3 name that needs no
/// long-name records: a base of 1 to 8 short-name characters, optionally a
/// dot and an extension of 1 to 3, all ASCII and no lower-case letters.
/// Then DIR_Name is written to `shortname`, space-padded; otherwise
/// `shortname` is left alone.
bool isplainshortname(const std::string& name, uint8_t shortname[11]);

/// The basis of a long name's alias, space-padded like DIR_Name.
struct ShortBasis {
    uint8_t name[11];
    bool needstail;  // the basis alone does not give back the long name
};

/// Derives the basis from a long name: letters upper-cased, characters a
/// short name cannot hold turned into '_', spaces and leading periods
/// dropped, the base cut at the first period or after 8 characters, the
/// extension the first 3 characters after the last period. A name of only
/// spaces and periods gets the base "_".
ShortBasis makebasis(std::u16string_view name);

/// The largest numeric tail: "~999999" and one character of the basis fill
/// the base.
constexpr unsigned maxtail = 999999;

/// Writes `basis` with the numeric tail "~n" (n in 1..maxtail) into `name`:
/// the base is cut so that it and the tail fit 8 characters; the extension
/// stays. `name` may be `basis`.
void applytail(uint8_t name[11], const uint8_t basis[11], unsigned n);

/// The checksum of DIR_Name that every long-name record of it carries.
uint8_t shortchecksum(const uint8_t shortname[11]);

constexpr size_t longnameunits = 13;  // UTF-16 units in one long-name record
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t LAST_LONG_ENTRY = 0x40;

/// One long-name directory record: 13 UTF-16LE units of the name.
struct LdirEnt {
    uint8_t LDIR_Ord;       // 0: ordinal from 1, LAST_LONG_ENTRY on the last
    uint8_t LDIR_Name1[10]; // 1: units 1-5
    uint8_t LDIR_Attr;      // 11: ATTR_LONG_NAME
    uint8_t LDIR_Type;      // 12: 0
    uint8_t LDIR_Chksum;    // 13: shortchecksum of the alias
    uint8_t LDIR_Name2[12]; // 14: units 6-11
    le16 LDIR_FstClusLO;    // 26: 0
    uint8_t LDIR_Name3[4];  // 28: units 12-13
};
static_assert(sizeof(LdirEnt) == 32);
static_assert(offsetof(LdirEnt, LDIR_Name1) == 1);
static_assert(offsetof(LdirEnt, LDIR_Attr) == 11);
static_assert(offsetof(LdirEnt, LDIR_Type) == 12);
static_assert(offsetof(LdirEnt, LDIR_Chksum) == 13);
static_assert(offsetof(LdirEnt, LDIR_Name2) == 14);
static_assert(offsetof(LdirEnt, LDIR_FstClusLO) == 26);
static_assert(offsetof(LdirEnt, LDIR_Name3) == 28);

/// How many records `name` takes: one per 13 units.
size_t longentrycount(std::u16string_view name);

/// Fills longentrycount(name) records at `out` in their on-disk order: the
/// last part of the name (highest ordinal) first, ordinal 1 last, right
/// before the alias. The name ends with a 0x0000 unit unless it fills its
/// last record; 0xFFFF pads the rest.
void makelongentries(std::u16string_view name, uint8_t checksum, LdirEnt* out);

/// The key two names clash on when it is equal: upper-cased one unit at a
/// time through the simple upper-case mapping of the Basic Multilingual
/// Plane, as Windows compares long names.
std::u16string foldname(std::u16string_view name);
