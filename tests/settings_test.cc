/*
 * Checks how connection settings and run options are read, without touching the process
 * environment. Both parsers take a look-up function, so the tests pass lambdas that answer from a
 * map, from a table's field, or with nothing. Connection settings are judged mainly by the URL
 * built from them, options by the fields filled in or by the error text.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// An absent name gives nullopt and a present one its value, even "", so cases can tell unset from
// set but empty. The lambda refers to `env`, which lives only until this function returns: the
// look-ups must be done by then.
ConnSettings fromEnv(std::map<std::string, std::string> env) {
  return connSettingsFromEnv([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The expected URLs never hold the password, even when one is set. Reserved bytes in user, host
// and database are percent-encoded, so the slashes of a socket directory cannot end the host part:
// "/run/postgresql" becomes "%2Frun%2Fpostgresql". An IPv6 host gets one pair of brackets whether
// or not it came with them: "::1" and "[::1]" give the same URL.
TEST(Settings, DefaultsAndEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
  } cases[] = {
      {{}, "postgres://postgres@127.0.0.1:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGPASSWORD", ""}, {"PGHOST", ""}},
       "postgres://postgres@127.0.0.1:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "db.example"},
        {"PGPORT", "5432"},
        {"PGUSER", "reader"},
        {"PGPASSWORD", "s3cret"},
        {"PGDATABASE", "other"},
        {"PGSSLMODE", "require"}},
       "postgres://reader@db.example:5432/other?port=5432&sslmode=require"},
      {{{"PGPASSWORD", "p@ss:w/rd?#%&= x"}, {"PGUSER", "a b@c"}},
       "postgres://a%20b%40c@127.0.0.1:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "::1"}}, "postgres://postgres@[%3A%3A1]:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "[::1]"}},
       "postgres://postgres@[%3A%3A1]:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "fe80::1%lo"}},
       "postgres://postgres@[fe80%3A%3A1%25lo]:63666/KOVA?port=63666&sslmode=disable"},
      {{{"PGHOST", "/run/postgresql"}, {"PGDATABASE", "K\xC3\xB2va/x"}},
       "postgres://postgres@%2Frun%2Fpostgresql:63666/K%C3%B2va%2Fx?port=63666&sslmode=disable"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectionUrl(fromEnv(c.env)), c.url);
}

// The URL leaves the password out, so only the field itself can show that an empty PGPASSWORD
// counts as none.
TEST(Settings, NoPasswordMeansNone) {
  EXPECT_FALSE(fromEnv({}).password.has_value());
  EXPECT_FALSE(fromEnv({{"PGPASSWORD", ""}}).password.has_value());
  EXPECT_EQ(fromEnv({{"PGPASSWORD", "x"}}).password, "x");
}

TEST(OptionsTest, JobsFromTheCommandLineOrTheEnvironment) {
  // Since valid job counts start at 1, 0 is free to mark the cases that must fail.
  struct {
    std::vector<std::string> args;
    const char* env;  // EXPORT_ATTACHMENT_JOBS, or null
    int jobs;         // 0: an error that names `named`
    const char* named;
  } cases[] = {
      {{}, nullptr, 1, ""},
      {{"--jobs", "4"}, nullptr, 4, ""},
      {{"--jobs=64"}, nullptr, 64, ""},
      {{"-j", "2"}, nullptr, 2, ""},
      {{"-j8"}, nullptr, 8, ""},
      {{}, "16", 16, ""},
      {{}, "", 1, ""},               // set but empty counts as not set
      {{"-j", "3"}, "many", 3, ""},  // the command line wins
      {{"--jobs", "0"}, nullptr, 0, "--jobs must be a whole number from 1 to 64, not '0'"},
      {{"--jobs", "65"}, nullptr, 0, "--jobs must be a whole number from 1 to 64, not '65'"},
      {{"--jobs", "many"}, nullptr, 0, "--jobs must be a whole number from 1 to 64, not 'many'"},
      {{"--jobs=4x"}, nullptr, 0, "not '4x'"},
      {{"-j", " 4"}, nullptr, 0, "not ' 4'"},
      {{"--jobs"}, nullptr, 0, "--jobs needs a number from 1 to 64"},
      {{"-j"}, nullptr, 0, "-j needs a number from 1 to 64"},
      {{}, "0", 0, "EXPORT_ATTACHMENT_JOBS must be a whole number from 1 to 64, not '0'"},
      {{}, "many", 0, "EXPORT_ATTACHMENT_JOBS must be"},
      {{"extra"}, nullptr, 0, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    // New for each case, so that a job count left by the case before cannot pass for this one's.
    Options o;
    Status s = parseOptions(
        c.args,
        [&](const char* name) -> std::optional<std::string> {
          // A null `env` reads as unset, while "" is handed on as set but empty.
          if (std::string(name) == kJobsVar && c.env) return std::string(c.env);
          return std::nullopt;
        },
        &o);
    std::string label = c.args.empty() ? std::string("env ") + (c.env ? c.env : "-") : c.args[0];
    if (c.jobs == 0) {
      EXPECT_FALSE(s.ok()) << label;
      // Looks for a part of the message, so a row may give only the telling piece, such as "not
      // '4x'".
      EXPECT_NE(s.text().find(c.named), std::string::npos) << label << ": " << s.text();
    } else {
      EXPECT_TRUE(s.ok()) << label << ": " << s.text();
      EXPECT_EQ(o.run.jobs, c.jobs) << label;
    }
  }
}

TEST(OptionsTest, HelpAndVersion) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  Options o;
  ASSERT_TRUE(parseOptions({"--help"}, none, &o).ok());
  EXPECT_TRUE(o.help);
  ASSERT_TRUE(parseOptions({"--version"}, none, &o).ok());
  EXPECT_TRUE(o.version);
  // `o` still held help from the call before, so this shows that parsing starts afresh and does
  // not add to old values.
  EXPECT_FALSE(o.help);
}

// Schema patterns in every form pg_dump takes them, and the flags.
TEST(OptionsTest, SchemaPatternsAndFlags) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  Options o;
  ASSERT_TRUE(parseOptions({"-n", "a*", "-nb", "--schema", "C", "--schema=d", "-N", "x", "-Ny",
                            "--exclude-schema", "z", "--exclude-schema=w", "--list", "-j", "2"},
                           none, &o)
                  .ok());
  // Patterns keep their command-line order across all four spellings, attached ("-nb") or
  // separate.
  EXPECT_EQ(o.run.schemas, (std::vector<std::string>{"a*", "b", "C", "d"}));
  EXPECT_EQ(o.run.excluded, (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_TRUE(o.run.list);
  EXPECT_FALSE(o.run.verify);
  EXPECT_EQ(o.run.jobs, 2);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"-n"}, "-n needs a pattern"},
      {{"--exclude-schema"}, "--exclude-schema needs a pattern"},
      {{"--schema="}, "--schema needs a pattern"},
      {{"-n", ""}, "-n needs a pattern"},
      {{"-n", "db.s"}, "improper qualified name (too many dotted names): db.s"},
      {{"--schemas"}, "unexpected argument '--schemas' (see --help)"},
      {{"--list", "--verify"},
       "--verify compares files and --list reads no content: use one of them"},
  };
  for (const Case& c : bad) {
    Status s = parseOptions(c.args, none, &o);
    // The whole message must match here, unlike in the jobs test.
    EXPECT_EQ(s.text(), c.error);
  }
}

}  // namespace
