/*
 * Checks the rules for file names taken from data: nameProblem accepts or refuses a name for a
 * platform, printableName makes one fit to show, and nameKey gives the form in which names are
 * compared. An empty result from nameProblem means that the name is accepted.
 */
#include "names.h"

#include <gtest/gtest.h>

#include "printable.h"

namespace {

// The length limit counts bytes with the extension: 1020 + 4 passes, 1021 + 4 does not. A
// backslash is refused on both platforms. Windows device names are matched without regard to case
// on the part before the first dot, less trailing spaces, so "CON .txt" is refused while COM10 and
// CONSOLE pass. The NUL case passes its length explicitly, as the literal would otherwise end at
// the NUL.
TEST(Names, SafetyOnEachPlatform) {
  struct Case {
    std::string name;
    bool posixOk, windowsOk;
  } cases[] = {
      {"a1b2.pdf", true, true},
      {std::string(1020, 'a') + ".pdf", true, true},
      {std::string(1021, 'a') + ".pdf", false, false},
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
  // Only the control bytes 0x0a and 0x7f become escapes; the two UTF-8 bytes of the accented
  // letter stay.
  EXPECT_EQ(printableName("a\nb\x7f\xC3\xA8"), "a\\x0ab\\x7f\xC3\xA8");
}

// Folding works on whole characters, so the lead byte can change too: C5 B8 becomes C3 BF. A stray
// C3 is kept while the letter A after it is still folded.
TEST(NameKeyTest, FoldedWhereNamesIgnoreLetterCase) {
  struct {
    const char* name;
    const char* folded;
  } cases[] = {
      {"Fattura-17.PDF", "fattura-17.pdf"},
      {"\xC3\x88.txt", "\xC3\xA8.txt"},          // È
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},  // the sign × and ß have no other case
      {"\xC5\x81\xC5\xB8", "\xC5\x82\xC3\xBF"},  // Ł, Ÿ
      {"\xCE\xA3\xD0\x96\xD0\x81", "\xCF\x83\xD0\xB6\xD1\x91"},  // Σ, Ж, Ё
      {"\xC3"
       "A\xC3",
       "\xC3"
       "a\xC3"},  // broken sequences kept byte for byte
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameKey(c.name, true), c.folded) << c.name;
    // Without folding the key is the name itself, so names that differ only in case stay distinct.
    EXPECT_EQ(nameKey(c.name, false), c.name) << c.name;
  }
}

}  // namespace
