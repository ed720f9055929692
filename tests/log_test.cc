/*
 * Checks the three steps that make up a log line: formatMessage fills placeholders, joinOperands
 * puts values side by side, and logLine adds the time stamp and the line feed. The last test
 * changes the process's time zone and unsets TZ at its end.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The precision in %.5d is a minimum number of digits: 123456 keeps all six, and the sign is not
// counted, so -42 becomes -00042. A placeholder without an argument leaves a marker in the text.
TEST(Log, FormatsPlaceholders) {
  std::vector<std::string> none, two = {"a", "b c"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {formatMessage("%.5d/%.5d [%s] ", {1, 3, "attachment/s/x.pdf"}),
       "00001/00003 [attachment/s/x.pdf] "},
      {formatMessage("%.5d", {123456}), "123456"},
      {formatMessage("%.5d", {-42}), "-00042"},
      {formatMessage("Schema [%s] has %d attachment record", {"s", int64_t{0}}),
       "Schema [s] has 0 attachment record"},
      {formatMessage("Found %d schema with the needed tables: %s", {size_t{0}, none}),
       "Found 0 schema with the needed tables: []"},
      {formatMessage("Found %d schema with the needed tables: %s", {size_t{2}, two}),
       "Found 2 schema with the needed tables: [a b c]"},
      {formatMessage("100%% [%s]", {"x"}), "100% [x]"},
      {formatMessage("%s and %s", {"one"}), "one and %!s(MISSING)"},
      {formatMessage("trailing %", {}), "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, JoinsOperandsWithSingleSpaces) {
  // The first operand already ends in a space and the joining adds its own, hence two in the
  // result.
  EXPECT_EQ(joinOperands({"00001/00002 [p] ", "already exist. skipping."}),
            "00001/00002 [p]  already exist. skipping.");
  EXPECT_EQ(joinOperands({"attachment/s/a.txt", "len=", uint64_t{11}}),
            "attachment/s/a.txt len= 11");
  EXPECT_EQ(joinOperands({"Program terminated"}), "Program terminated");
}

TEST(Log, LineHasLocalStampAndOneLineFeed) {
  setenv("TZ", "UTC", 1);
  // The C library rereads TZ here; each change of the variable needs this call.
  tzset();
  std::time_t t = 1766050537;  // 2025-12-18 09:35:37 UTC
  EXPECT_EQ(logLine(t, "hello"), "2025/12/18 09:35:37 hello\n");
  EXPECT_EQ(logLine(t, "hello\n"), "2025/12/18 09:35:37 hello\n");
  EXPECT_EQ(logLine(0, ""), "1970/01/01 00:00:00 \n");
  // POSIX counts offsets westward, so CET-1 is one hour ahead of UTC: 09:35:37 plus 60 seconds
  // prints as 10:36:37.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(logLine(t + 60, "x"), "2025/12/18 10:36:37 x\n");
  unsetenv("TZ");
  tzset();
}

}  // namespace
