// Whether a text can serve as one folder or file name inside the export tree.
#pragma once

#include <string>
#include <string_view>

enum class Platform { kPosix, kWindows };

// The platform this binary runs on.
Platform hostPlatform();

// Empty when `name` is safe as a single path component on `platform`; otherwise why it is not.
// Refused everywhere: the empty name, "." and "..", "/", "\" and NUL. Refused on Windows too:
// control characters, < > : " | ? *, the reserved device names (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension) and a trailing dot or space.
std::string nameProblem(std::string_view name, Platform platform);

// The form under which the file system of `platform` takes `name`: on Windows, whose names ignore
// letter case, ASCII letters in lower case; elsewhere the name itself.
std::string nameKey(std::string_view name, Platform platform);

// `text` as it may reach a terminal: each byte of a control character (C0, DEL, C1) and each
// byte that is not part of well-formed UTF-8 written as \xNN, so that a name shows on one line
// and cannot drive the terminal. Every log line goes through it (logLine()).
std::string printableName(std::string_view text);
