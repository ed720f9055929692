/*
 * Compares generated SQL and schema regular expressions with exact strings, so no database is
 * needed and even a changed space fails a test. The record query expectations are built from
 * joinWhere, whose own text the first test pins down. The other tests cover splitting a byte count
 * into ranges and converting or refusing a schema pattern.
 */
#include <gtest/gtest.h>

#include "export_attachment.h"
#include "record_query.h"
#include "schema_fetch.h"
#include "schema_patterns.h"

namespace {

// The schema arrives already quoted and is inserted unchanged, doubled quotes included. The
// trailing space matters because recordQuery puts its range condition straight after it.
TEST(Sql, JoinWhereInsertsTheQuotedSchemaEverywhere) {
  EXPECT_EQ(joinWhere("\"Tenant \"\"A\"\"\""),
            " from \"Tenant \"\"A\"\"\".tb_files f join \"Tenant \"\"A\"\"\".tb_allegati a on "
            "(a.guidfile OPERATOR(pg_catalog.=) f.guid) where "
            "pg_catalog.length(coalesce(a.estensionefile,'')) OPERATOR(pg_catalog.>) 0 ");
}

// The order is total: two attachments of one stored file come in the same order on every plan.
TEST(Sql, RecordQueries) {
  EXPECT_EQ(recordQuery(RecordQuery{"s", true}, "", ""),
            "select a.guid, a.estensionefile, f.dati " + joinWhere("s") +
                " order by f.guid, a.guid, a.estensionefile ");
  // The lower bound is exclusive and the upper inclusive, so neighbouring ranges sharing a bound
  // neither overlap nor leave a gap. In PostgreSQL, offset 0 keeps the subquery from being
  // flattened into the outer query.
  EXPECT_EQ(recordQuery(RecordQuery{"s", false}, "'a'", "'b'"),
            "select guid, estensionefile, pg_catalog.octet_length(dati), "
            "pg_catalog.substr(dati, 1, 200), t, o from (select f.guid as k, a.guid, "
            "a.estensionefile, f.dati, f.ctid as t, f.tableoid as o" +
                joinWhere("s") +
                "and f.guid OPERATOR(pg_catalog.>) 'a' and f.guid OPERATOR(pg_catalog.<=) 'b'  "
                "order by f.guid, a.guid, a.estensionefile "
                "offset 0) r order by k, guid, estensionefile");
  // Bounded by the reference as well, where the two keys compare alike.
  EXPECT_EQ(recordQuery(RecordQuery{"s", true, false, true}, "'a'", "'b'"),
            "select a.guid, a.estensionefile, f.dati " + joinWhere("s") +
                "and f.guid OPERATOR(pg_catalog.>) 'a' and f.guid OPERATOR(pg_catalog.<=) 'b' "
                "and a.guidfile OPERATOR(pg_catalog.>) 'a' and a.guidfile OPERATOR(pg_catalog.<=) "
                "'b'  order by f.guid, a.guid, a.estensionefile ");
}

TEST(Sql, OneConnectionCutsOnlyMuchContentStoredOutOfLine) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // The count is the size divided by 128 MiB, rounded up and at least 1: 555 / 128 is about 4.3,
  // giving 5.
  const struct {
    int64_t bytes;
    size_t ranges;
  } cases[] = {{0, 1},          {-1, 1},          {128 * kMiB, 1}, {128 * kMiB + 1, 2},
               {555 * kMiB, 5}, {1024 * kMiB, 8}, {1025 * kMiB, 9}};
  for (const auto& c : cases) EXPECT_EQ(rangesOutOfLine(c.bytes), c.ranges) << c.bytes;
}

// Patterns become what pg_dump makes of them: anchored, letters folded outside quotes, wildcards
// plain inside them, the rest of the regular-expression notation passed through.
TEST(Sql, SchemaPatternRegex) {
  // A dollar sign is escaped even outside quotes, unlike parentheses and the bar.
  struct {
    const char* pattern;
    const char* regex;
  } cases[] = {
      {"acme", "^(acme)$"},
      {"ACME", "^(acme)$"},
      {"\"ACME\"", "^(ACME)$"},
      {"a*", "^(a.*)$"},
      {"g?", "^(g.)$"},
      {"[ab]*", "^([ab].*)$"},
      {"\"a.b*?\"", "^(a\\.b\\*\\?)$"},
      {"\"say \"\"hi\"\"\"", "^(say \"hi\")$"},
      {"Mixed\"Case\"x", "^(mixedCasex)$"},
      {"a$b", "^(a\\$b)$"},
      {"\"(x|y)\"", "^(\\(x\\|y\\))$"},
      {"(x|y)", "^((x|y))$"},
  };
  for (const auto& c : cases) {
    std::string re;
    ASSERT_TRUE(schemaPatternRegex(c.pattern, &re).ok()) << c.pattern;
    EXPECT_EQ(re, c.regex) << c.pattern;
  }
  // An unquoted dot is refused, while inside quotes it is an ordinary character.
  std::string re;
  EXPECT_FALSE(schemaPatternRegex("db.schema", &re).ok());
  EXPECT_TRUE(schemaPatternRegex("\"db.schema\"", &re).ok());
}

}  // namespace
