// Text as it may be shown on the terminal.
#pragma once

#include <string>
#include <string_view>

// `text` as it may reach a terminal: each byte of a control character (C0, DEL, C1) and each
// byte that is not part of well-formed UTF-8 written as \xNN, so that a name shows on one line
// and cannot drive the terminal. Every log line goes through it (logLine()).
std::string printableName(std::string_view text);
