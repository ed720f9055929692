/*
 * Writes the names of temporaries and reads the process id back from them, with 0 for a name of
 * another form.
 */
#include "temp_names.h"

std::string temporaryName(uint64_t pid, uint64_t counter) {
  return kTempPrefix + std::to_string(pid) + "-" + std::to_string(counter);
}

uint64_t temporaryOwner(std::string_view name) {
  std::string_view prefix(kTempPrefix);
  if (name.substr(0, prefix.size()) != prefix) return 0;
  name.remove_prefix(prefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
  uint64_t pid = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return 0;
    if (i < dash) {
      // Up to this limit, ten times `pid` plus a digit of 9 still fits in 64 bits.
      if (pid > (UINT64_MAX - 9) / 10) return 0;
      pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return pid;
}
