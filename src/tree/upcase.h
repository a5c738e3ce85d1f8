// Upper-casing of UTF-16 units as FAT readers compare long names: through
// one table of the Basic Multilingual Plane, a unit at a time, as Windows'
// upcase table does. Surrogates, and so every character beyond the plane,
// are their own capitals.
#pragma once

/// The simple upper-case mapping of `unit`: its capital, or itself.
char16_t upcaseunit(char16_t unit);
