#include "long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LongPathTest, PathsTheWindowsWriterBuilds) {
  struct {
    const char* base;
    const char* rel;
    const char* want;
  } cases[] = {
      {"C:\\Users\\op\\export", "attachment/s/a.pdf",
       "\\\\?\\C:\\Users\\op\\export\\attachment\\s\\a.pdf"},
      {"C:\\", "attachment/s/", "\\\\?\\C:\\attachment\\s"},
      {"\\\\server\\share\\dir", "attachment/s", "\\\\?\\UNC\\server\\share\\dir\\attachment\\s"},
      {"\\\\?\\D:\\deep", "attachment//s/./x.txt", "\\\\?\\D:\\deep\\attachment\\s\\x.txt"},
      {"C:\\work\\", "", "\\\\?\\C:\\work"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsLongPath(c.base, c.rel), c.want) << c.base;
  // No part of the path is limited to 260 characters.
  std::string deep = "C:\\" + std::string(250, 'd');
  // The base has 253 characters and the relative path 222, so only the joined path passes 260.
  std::string got = windowsLongPath(deep, "attachment/schema/" + std::string(200, 'n') + ".pdf");
  EXPECT_GT(got.size(), 260u);
  EXPECT_EQ(got.rfind("\\\\?\\C:\\", 0), 0u);
  EXPECT_EQ(got.find('/'), std::string::npos);
}

}  // namespace
