// The operator's confirmation with a pass phrase before any database work.
#pragma once

#include <string>
#include <string_view>

// `text` with its code points in reverse order; invalid UTF-8 bytes become U+FFFD.
std::string Reverse(std::string_view text);

// Asks for the pass phrase and returns when the typed phrase equals the reverse of the setting
// EXPORT_ATTACHMENT_REVERSED_PASSPHRASE. Otherwise ends the process with kExitNotConfirmed,
// quietly on a mismatch and with a message when the setting is missing.
void securityCheck();
