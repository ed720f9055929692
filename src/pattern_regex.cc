/*
 * A single pass tracks quoting and builds the expression, whose group keeps both anchors on every
 * branch of an unquoted a|b.
 */
#include "pattern_regex.h"

#include <cstring>

Status schemaPatternRegex(const std::string& pattern, std::string* regex) {
  std::string re;
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"') {
      // Only inside quotes does a doubled quote stand for one; an unquoted "" opens and closes,
      // adding nothing.
      if (quoted && i + 1 < pattern.size() && pattern[i + 1] == '"') {
        re += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && c >= 'A' && c <= 'Z') {
      re += static_cast<char>(c - 'A' + 'a');
    } else if (!quoted && c == '*') {
      re += ".*";
    } else if (!quoted && c == '?') {
      re += '.';
    } else if (!quoted && c == '.') {
      // Returns before *regex is written.
      return Status::Error("improper qualified name (too many dotted names): " + pattern);
    } else if (c == '$') {
      re += "\\$";  // always plain, inside quotes or not
    } else {
      // Quoted notation matches itself: A"B.*" gives ^(aB\.\*)$.
      if (quoted && std::strchr("|*+?()[]{}.^\\", c) != nullptr) re += '\\';
      re += c;
    }
  }
  *regex = "^(" + re + ")$";
  return Status();
}
