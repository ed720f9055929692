#include "names.h"

#include <gtest/gtest.h>

#include "printable.h"

namespace {

TEST(Names, SafetyOnEachPlatform) {
  struct Case {
    std::string name;
    bool posixOk, windowsOk;
  } cases[] = {
      {"a1b2.pdf", true, true},
      {"fattura-\xC3\xA8.pdf", true, true},
      {".pdf", true, true},  // a NULL identifier
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b.pdf", false, false},
      {"a\\b.pdf", false, false},
      {"..\\..\\x.txt", false, false},
      {std::string("a\0b.txt", 7), false, false},
      {"a:b.txt", true, false},
      {"a*b.txt", true, false},
      {"a?b.txt", true, false},
      {"a\"b.txt", true, false},
      {"a<b>.txt", true, false},
      {"a|b.txt", true, false},
      {"tab\there.txt", true, false},
      {"x.txt.", true, false},
      {"x.txt ", true, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"Nul.tar.gz", true, false},
      {"COM1.pdf", true, false},
      {"lpt9", true, false},
      {"COM\xC2\xB9.txt", true, false},
      {"CON .txt", true, false},
      {"COM0.pdf", true, true},
      {"CONSOLE.txt", true, true},
      {"xcon.txt", true, true},
      {"COM10.txt", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameProblem(c.name, Platform::kPosix).empty(), c.posixOk) << "posix: " << c.name;
    EXPECT_EQ(nameProblem(c.name, Platform::kWindows).empty(), c.windowsOk)
        << "windows: " << c.name;
  }
}

TEST(Names, PrintableEscapesControlCharacters) {
  EXPECT_EQ(printableName("a\nb\x7f\xC3\xA8"), "a\\x0ab\\x7f\xC3\xA8");
}

TEST(NameKeyTest, WindowsIgnoresLetterCase) {
  EXPECT_EQ(nameKey("Fattura-17.PDF", Platform::kWindows), "fattura-17.pdf");
  EXPECT_EQ(nameKey("Fattura-17.PDF", Platform::kPosix), "Fattura-17.PDF");
  EXPECT_EQ(nameKey("\xC3\x88.txt", Platform::kWindows),
            "\xC3\x88.txt");  // bytes beyond ASCII kept
}

}  // namespace
