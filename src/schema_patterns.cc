#include "schema_patterns.h"

#include <cstring>

Status schemaPatternRegex(const std::string& pattern, std::string* regex) {
  std::string re;
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '"') {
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
      return Status::Error("improper qualified name (too many dotted names): " + pattern);
    } else if (c == '$') {
      re += "\\$";  // always plain, inside quotes or not
    } else {
      if (quoted && std::strchr("|*+?()[]{}.^\\", c) != nullptr) re += '\\';
      re += c;
    }
  }
  *regex = "^(" + re + ")$";
  return Status();
}

Status selectSchemas(PGconn* conn, const std::vector<std::string>& found,
                     const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, SchemaSelection* out) {
  *out = SchemaSelection{};
  if (found.empty()) {
    out->unmatched = include;
    return Status();
  }
  // One row per name, in order, with one column per pattern: whether it matches.
  std::string names, columns;
  for (const std::string& name : found) {
    std::string literal;
    Status s = quoteLiteral(conn, name, &literal);
    if (!s.ok()) return s;
    names += (names.empty() ? "" : ",") + literal;
  }
  for (const auto* patterns : {&include, &exclude}) {
    for (const std::string& p : *patterns) {
      std::string regex, literal;
      Status s = schemaPatternRegex(p, &regex);
      if (s.ok()) s = quoteLiteral(conn, regex, &literal);
      if (!s.ok()) return s;
      columns += ", t.name OPERATOR(pg_catalog.~) " + literal + " COLLATE pg_catalog.default";
    }
  }
  PgResult r;
  Status s = queryRows(conn,
                       "SELECT t.name" + columns + " FROM unnest(ARRAY[" + names +
                           "]::pg_catalog.text[]) WITH ORDINALITY AS t(name, n) ORDER BY t.n",
                       &r);
  if (!s.ok()) return s;
  std::vector<bool> hit(include.size(), false);
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    auto matches = [&](size_t col) {
      return PQgetvalue(r.get(), row, static_cast<int>(col))[0] == 't';
    };
    bool in = include.empty(), out_ = false;
    for (size_t i = 0; i < include.size(); ++i) {
      if (matches(1 + i)) in = hit[i] = true;
    }
    for (size_t j = 0; j < exclude.size(); ++j) out_ = out_ || matches(1 + include.size() + j);
    if (in && !out_) out->chosen.push_back(found[static_cast<size_t>(row)]);
  }
  for (size_t i = 0; i < include.size(); ++i) {
    if (!hit[i]) out->unmatched.push_back(include[i]);
  }
  return Status();
}
