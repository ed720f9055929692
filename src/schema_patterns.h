// Choosing schemas by name patterns, read as pg_dump reads a schema pattern (-n, -N): "*" is any
// sequence of characters and "?" any one, letters are folded to lower case, and within double
// quotes case is kept and "*", "?" and "." are plain ("" is a quote); other regular-expression
// notation passes through. The server matches the names, as it does for pg_dump.
#pragma once

#include <string>
#include <vector>

#include "db.h"
#include "pattern_regex.h"
#include "status.h"

// Asks the server whether it reads every one of `patterns` as a regular expression. Sets `*bad`
// to the first that it cannot read and `*why` to the server's reason; `*bad` stays empty when it
// reads them all. An error only when the asking fails.
Status checkPatterns(PGconn* conn, const std::vector<std::string>& patterns, std::string* bad,
                     std::string* why);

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
