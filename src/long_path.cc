/*
 * Puts the prefixed form of the base first, then adds the relative path one part at a time.
 */
#include "long_path.h"

std::string windowsLongPath(std::string_view base, std::string_view relative) {
  std::string out;
  if (base.substr(0, 4) == "\\\\?\\") {
    out = base;
  } else if (base.substr(0, 2) == "\\\\") {
    out = "\\\\?\\UNC\\" + std::string(base.substr(2));
  } else {
    out = "\\\\?\\" + std::string(base);
  }
  // Nothing normalises a "\\?\" path: separators must be backslashes, and single ones.
  while (out.size() > 4 && out.back() == '\\') out.pop_back();
  for (size_t at = 0; at < relative.size();) {
    size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(at, end - at);
    // Empty and "." parts are dropped, so "a//./b" adds "\a\b"; a ".." is appended as it stands.
    if (!part.empty() && part != ".") out.append("\\").append(part);
    at = end + 1;
  }
  return out;
}
