// A plain base64 encoder for the tests, written apart from the decoder under test: standard
// alphabet, "=" padding, and lines of `lineLength` joined by "\n" when it is not 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string encode(const std::string& bytes, size_t lineLength = 0) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  if (lineLength == 0) return out;
  std::string lines;
  for (size_t i = 0; i < out.size(); i += lineLength) {
    if (i > 0) lines += '\n';
    lines += out.substr(i, lineLength);
  }
  return lines;
}
