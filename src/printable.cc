#include "printable.h"

#include <algorithm>

#include "utf8.h"

namespace {

void appendEscaped(unsigned char u, std::string* out) {
  out->append("\\x");
  out->push_back("0123456789abcdef"[u >> 4]);
  out->push_back("0123456789abcdef"[u & 15]);
}

// The length of the well-formed UTF-8 sequence at the start of `t`, or 0.
size_t wellFormed(std::string_view t) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  size_t n = static_cast<size_t>(utf8SequenceLength(u(0)));
  if (n < 2 || n > t.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((u(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && u(0) == 0xE0 && u(1) < 0xA0) || (n == 3 && u(0) == 0xED && u(1) >= 0xA0) ||
      (n == 4 && u(0) == 0xF0 && u(1) < 0x90) || (n == 4 && u(0) == 0xF4 && u(1) >= 0x90)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string printableName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char u = static_cast<unsigned char>(text[i]);
    if (u >= 32 && u < 127) {
      out.push_back(static_cast<char>(u));
      ++i;
      continue;
    }
    size_t n = u < 128 ? 0 : wellFormed(text.substr(i));
    // C1 controls (U+0080 to U+009F) act on a terminal as C0 ones do.
    bool c1 = n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1) {
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
        appendEscaped(static_cast<unsigned char>(text[i + k]), &out);
      }
      i += std::max<size_t>(n, 1);
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}
