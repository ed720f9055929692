/*
 * Pins the exact text of the closing summary line: nouns stay singular whatever the count, zero
 * counts are still printed, and seconds keep one decimal, so 12.345 gives 12.3.
 */
#include "run_counts.h"

#include <gtest/gtest.h>

namespace {

TEST(SummaryTest, Line) {
  ExportCounts c;
  c.records = 7;
  c.written = 3;
  c.bytes = 3880;
  c.existing = 2;
  c.empty = 1;
  c.notExported = 1;
  EXPECT_EQ(summaryLine(c, 2, 12.345),
            "Summary: 7 record in 2 schema: 3 written (3880 bytes), 2 already exist, 1 empty, 1 "
            "not exported; 12.3 s");
  EXPECT_EQ(summaryLine(ExportCounts{}, 0, 0.04),
            "Summary: 0 record in 0 schema: 0 written (0 bytes), 0 already exist, 0 empty, 0 "
            "not exported; 0.0 s");
}

}  // namespace
