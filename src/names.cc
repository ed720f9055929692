#include "names.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "utf8.h"

namespace {

bool isReservedDevice(std::string_view name) {
  // Windows reserves these whatever the extension and ignores trailing spaces before it.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  static const std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (upper == r) return true;
  }
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    std::string_view rest = std::string_view(upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three in UTF-8.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::string nameProblem(std::string_view name, Platform platform) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return std::string(name).append(" is not a name");
  for (char c : name) {
    if (c == '/' || c == '\\') return "holds a path separator";
    if (c == '\0') return "holds a NUL character";
  }
  if (platform == Platform::kPosix) return "";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32) return "holds a control character";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return std::string("holds the character '") + c + "' that Windows forbids";
    }
  }
  if (name.back() == '.' || name.back() == ' ') return "ends with a dot or a space";
  if (isReservedDevice(name)) return "is a Windows device name";
  return "";
}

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

std::string nameKey(std::string_view name, Platform platform) {
  std::string key(name);
  if (platform == Platform::kWindows) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}
