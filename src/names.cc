/*
 * Judges whether a text can be one path component, and computes the key under which spellings of a
 * name count as equal. nameProblem() returns the first objection it meets. nameKey() folds in
 * place, taking two-byte UTF-8 characters apart, passing them through lowerLetter() and putting
 * them together again.
 */
#include "names.h"

#include <array>
#include <cctype>

namespace {

bool isReservedDevice(std::string_view name) {
  // Windows reserves these whatever the extension and ignores trailing spaces before it.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  // The cast matters: std::toupper is undefined for a negative char, which a UTF-8 byte can be.
  for (char c : stem)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  static const std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (upper == r) return true;
  }
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    std::string_view rest = std::string_view(upper).substr(3);
    // COM1 is caught, while COM0 and COM10 pass.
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
  if (name.size() > kMaxNameBytes) {
    return "longer than " + std::to_string(kMaxNameBytes) + " bytes, which no file system takes";
  }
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
  // back() relies on the empty name having been refused above.
  if (name.back() == '.' || name.back() == ' ') return "ends with a dot or a space";
  if (isReservedDevice(name)) return "is a Windows device name";
  return "";
}

namespace {

// The lower-case letter of `c` among the two-byte code points that case-insensitive file systems
// fold; `c` itself otherwise.
char32_t lowerLetter(char32_t c) {
  // Cases lie 0x20 apart here: 0xC9 becomes 0xE9. 0xD7 is the multiplication sign and 0x3A2 is
  // unassigned.
  bool up = (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
            (c >= 0x410 && c <= 0x42F);
  if (up) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  // Pairs lie side by side, the capital even in some runs (0x100, 0x101) and odd in others (0x139,
  // 0x13A).
  bool evenUp = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  bool oddUp = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenUp && c % 2 == 0) || (oddUp && c % 2 == 1)) return c + 1;
  return c;
}

}  // namespace

std::string nameKey(std::string_view name, bool foldCase) {
  std::string folded(name);
  if (!foldCase) return folded;
  for (size_t i = 0; i < folded.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(folded[i]);
    if (b >= 'A' && b <= 'Z') {
      folded[i] = static_cast<char>(b - 'A' + 'a');
      continue;
    }
    unsigned char next = i + 1 < folded.size() ? static_cast<unsigned char>(folded[i + 1]) : 0;
    // At the end of the name `next` is 0 and fails this test, so folded[i + 1] below stays in
    // range.
    if (b < 0xC2 || b > 0xDF || (next & 0xC0) != 0x80) continue;  // not a two-byte character
    char32_t c = static_cast<char32_t>(((b & 0x1F) << 6) | (next & 0x3F));
    char32_t lower = lowerLetter(c);
    // The lead byte can change too: D0 A0 is 0x420, lowered to 0x440, written D1 80. Results stay
    // below 0x800, so the length never changes.
    folded[i] = static_cast<char>(0xC0 | (lower >> 6));
    folded[i + 1] = static_cast<char>(0x80 | (lower & 0x3F));
    ++i;
  }
  return folded;
}
