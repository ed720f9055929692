// The names of the tool's own temporaries: kTempPrefix, the process id, "-" and a counter, and
// nothing else. Every place that tells a temporary from an attachment uses isTemporaryName(), so
// that an attachment whose name merely begins with the prefix stays an ordinary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kTempPrefix = "~export-attachment-tmp-";

// The name of the `counter`th temporary of process `pid`.
std::string temporaryName(uint64_t pid, uint64_t counter);

// The process id in `name` when it is one of our temporaries, otherwise 0.
uint64_t temporaryOwner(std::string_view name);

// Whether `name` is one of our temporaries.
inline bool isTemporaryName(std::string_view name) { return temporaryOwner(name) != 0; }
