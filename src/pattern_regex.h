// A schema pattern as pg_dump reads one (-n, -N), turned into the regular expression the server
// matches names with: "*" is any sequence of characters and "?" any one, letters are folded to
// lower case, and within double quotes case is kept and "*", "?" and "." are plain ("" is a
// quote); other regular-expression notation passes through.
#pragma once

#include <string>

#include "status.h"

// The anchored regular expression that `pattern` stands for. An error for a pattern with an
// unquoted "." (a qualified name, which a schema cannot have).
Status schemaPatternRegex(const std::string& pattern, std::string* regex);
