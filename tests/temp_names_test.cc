/*
 * Checks that temporaryOwner returns the first number of a name made of kTempPrefix, digits, a
 * hyphen and digits, and 0 for malformed names or a number too big for uint64_t.
 */
#include "temp_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TemporaryNameTest, Owner) {
  std::string pre(kTempPrefix);
  struct {
    std::string name;
    uint64_t owner;
  } cases[] = {
      {pre + "123-4", 123},
      {pre + "1-1", 1},
      {pre + "123-", 0},
      {pre + "-4", 0},
      {pre + "12a-4", 0},
      {pre + "123-4.pdf", 0},
      {pre + "123", 0},
      {"123-4", 0},
      {pre + "5-6-7", 0},
      {pre, 0},
      {pre + "99999999999999999999999-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(temporaryOwner(c.name), c.owner) << c.name;
}

}  // namespace
