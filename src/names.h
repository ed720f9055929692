// Whether a text can serve as one folder or file name inside the export tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class Platform { kPosix, kWindows };

// The platform this binary runs on.
Platform hostPlatform();

// More bytes than any file system takes in one name (255 characters of UTF-16 are at most 765
// bytes of UTF-8).
inline constexpr size_t kMaxNameBytes = 1024;

// Empty when `name` is safe as a single path component on `platform`; otherwise why it is not.
// Refused everywhere: the empty name, "." and "..", "/", "\", NUL, and more than kMaxNameBytes.
// Refused on Windows too: control characters, < > : " | ? *, the reserved device names (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with or without an extension) and a trailing dot or space.
std::string nameProblem(std::string_view name, Platform platform);

// The form under which a folder takes `name`: where names ignore letter case (`foldCase`: every
// Windows folder, exFAT, a case-folding folder on Linux), the letters of ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic in lower case; elsewhere, and for every other byte, the name
// itself.
std::string nameKey(std::string_view name, bool foldCase);
