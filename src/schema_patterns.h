// Choosing schemas by name patterns, read as pg_dump reads a schema pattern (-n, -N): "*" is any
// sequence of characters and "?" any one, letters are folded to lower case, and within double
// quotes case is kept and "*", "?" and "." are plain ("" is a quote); other regular-expression
// notation passes through. The server matches the names, as it does for pg_dump.
#pragma once

#include <string>
#include <vector>

#include "db.h"
#include "status.h"

// The anchored regular expression that `pattern` stands for. An error for a pattern with an
// unquoted "." (a qualified name, which a schema cannot have).
Status schemaPatternRegex(const std::string& pattern, std::string* regex);

// What the patterns chose among `found`.
struct SchemaSelection {
  std::vector<std::string> chosen;     // in the order of `found`
  std::vector<std::string> unmatched;  // the include patterns that matched none of `found`
};

// Chooses among `found` the schemas that match one of `include` (every one when `include` is
// empty) and none of `exclude`, asking the server over `conn` to match them.
Status selectSchemas(PGconn* conn, const std::vector<std::string>& found,
                     const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, SchemaSelection* out);
