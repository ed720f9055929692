// UTF-8 and UTF-16 conversion helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr char32_t kReplacement = 0xFFFD;

// The code points of `text`; a byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view text);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value past U+10FFFF).
void appendUtf8(char32_t cp, std::string* out);

// The code point of a UTF-16 unit pair: `lo` is used only when `hi` is a high surrogate, and
// `*used` tells how many units were taken. A lone surrogate gives U+FFFD.
char32_t decodeUtf16(char16_t hi, char16_t lo, int* used);

// How many bytes the UTF-8 sequence that starts with `lead` has (1 for a byte that cannot lead).
int utf8SequenceLength(unsigned char lead);
