/*
 * Turns schema patterns into regular expressions and lets the server match them, passing whole
 * lists as one array literal each. checkPatterns() tries all the expressions in one statement and
 * goes through them singly only when that fails. selectSchemas() joins names with expressions in
 * one query and gets back pairs of positions, from which it works out the chosen schemas and the
 * unmatched patterns.
 */
#include "schema_patterns.h"

namespace {

// The SQL array literal of `texts`, quoted by libpq.
Status textArray(PGconn* conn, const std::vector<std::string>& texts, std::string* literal) {
  // Each element is quoted, so commas, braces, empty texts and the word NULL stay plain text: a
  // and b"c become {"a","b\"c"}. quoteLiteral() then quotes the whole for SQL.
  std::string array = "{";
  for (const std::string& t : texts) {
    if (array.size() > 1) array.push_back(',');
    array.push_back('"');
    for (char c : t) {
      if (c == '"' || c == '\\') array.push_back('\\');
      array.push_back(c);
    }
    array.push_back('"');
  }
  array.push_back('}');
  Status s = quoteLiteral(conn, array, literal);
  // Without the cast the server could not tell which array type unnest() is given.
  if (s.ok()) literal->append("::pg_catalog.text[]");
  return s;
}

// The regular expressions of `patterns`, in order.
Status regexes(const std::vector<std::string>& patterns, std::vector<std::string>* out) {
  // Appends without clearing `*out`: selectSchemas() calls this twice to get include and exclude
  // in one list.
  for (const std::string& p : patterns) {
    std::string regex;
    Status s = schemaPatternRegex(p, &regex);
    if (!s.ok()) return s;
    out->push_back(regex);
  }
  return Status();
}

// Whether the server reads `regexes` (an array literal) as regular expressions.
Status serverReads(PGconn* conn, const std::string& regexes) {
  PgResult r;
  // Matching the empty string makes the server compile each expression, and one it cannot compile
  // fails the statement. The count itself is not used.
  return queryRows(conn,
                   "SELECT pg_catalog.count(*) FROM pg_catalog.unnest(" + regexes +
                       ") AS p(re) WHERE '' OPERATOR(pg_catalog.~) p.re COLLATE pg_catalog.default",
                   &r);
}

}  // namespace

Status checkPatterns(PGconn* conn, const std::vector<std::string>& patterns, std::string* bad,
                     std::string* why) {
  bad->clear();
  std::vector<std::string> res;
  Status s = regexes(patterns, &res);
  std::string all;
  if (s.ok()) s = textArray(conn, res, &all);
  if (!s.ok() || res.empty() || serverReads(conn, all).ok()) return s;
  // Which one: the first that the server cannot read alone.
  for (size_t i = 0; i < res.size(); ++i) {
    std::string one;
    s = textArray(conn, {res[i]}, &one);
    if (!s.ok()) return s;
    Status read = serverReads(conn, one);
    if (!read.ok()) {
      *bad = patterns[i];
      *why = read.text().substr(0, read.text().find('\n'));
      // The prefix is 8 characters long, counting its two spaces.
      if (why->rfind("ERROR:  ", 0) == 0) why->erase(0, 8);
      return Status();
    }
  }
  return Status::Error("the server cannot read the schema patterns together");
}

Status selectSchemas(PGconn* conn, const std::vector<std::string>& found,
                     const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, SchemaSelection* out) {
  *out = SchemaSelection{};
  // With nothing to match, every include pattern is unmatched and no query is needed.
  if (found.empty()) {
    out->unmatched = include;
    return Status();
  }
  // The pairs (name, pattern) that match, by their places in `found` and in include + exclude:
  // two arrays, so that any number of names and patterns makes one statement.
  std::vector<std::string> res;
  Status s = regexes(include, &res);
  if (s.ok()) s = regexes(exclude, &res);
  std::string names, patterns;
  if (s.ok()) s = textArray(conn, found, &names);
  if (s.ok()) s = textArray(conn, res, &patterns);
  if (!s.ok()) return s;
  PgResult r;
  s = queryRows(conn,
                "SELECT t.n, p.k FROM pg_catalog.unnest(" + names +
                    ") WITH ORDINALITY AS t(name, n) JOIN "
                    "pg_catalog.unnest(" +
                    patterns +
                    ") WITH ORDINALITY AS p(re, k) ON t.name "
                    "OPERATOR(pg_catalog.~) p.re COLLATE pg_catalog.default",
                &r);
  if (!s.ok()) return s;
  // Without include patterns every name starts as chosen, and only an exclude match can drop it.
  std::vector<bool> in(found.size(), include.empty()), out_(found.size(), false);
  std::vector<bool> hit(include.size(), false);
  for (int row = 0; row < PQntuples(r.get()); ++row) {
    int64_t n = 0, k = 0;
    s = columnInt64(r.get(), 0, &n, row);
    if (s.ok()) s = columnInt64(r.get(), 1, &k, row);
    if (!s.ok()) return s;
    // Ordinality counts from 1. With 2 include patterns, k = 3 gives place 2, the first exclude
    // pattern.
    size_t name = static_cast<size_t>(n - 1), pattern = static_cast<size_t>(k - 1);
    // Guards the indexing below; an ordinal of 0 would wrap to a huge place and be refused too.
    if (name >= found.size() || pattern >= res.size()) return Status::Error("unexpected match");
    if (pattern < include.size()) {
      in[name] = hit[pattern] = true;
    } else {
      out_[name] = true;
    }
  }
  for (size_t i = 0; i < found.size(); ++i) {
    // Exclusion wins over inclusion. An include pattern whose matches are all excluded still
    // counts as hit, so it is not reported as unmatched.
    if (in[i] && !out_[i]) out->chosen.push_back(found[i]);
  }
  for (size_t i = 0; i < include.size(); ++i) {
    if (!hit[i]) out->unmatched.push_back(include[i]);
  }
  return Status();
}
