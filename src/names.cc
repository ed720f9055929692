#include "names.h"

#include <array>
#include <cctype>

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

std::string nameKey(std::string_view name, Platform platform) {
  std::string key(name);
  if (platform == Platform::kWindows) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}
