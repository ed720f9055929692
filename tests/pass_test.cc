#include "passinput/pass.h"

#include <gtest/gtest.h>

#include <deque>

#include "security_check.h"
#include "utf8.h"

namespace {

struct Entry {
  std::string phrase, out, err;
};

Entry run(std::vector<std::string> keys, bool masked = true) {
  std::deque<std::string> q(keys.begin(), keys.end());
  Entry e;
  e.phrase = readPhrase(
      masked,
      [&] {
        if (q.empty()) return std::string();  // end of input
        std::string k = q.front();
        q.pop_front();
        return k;
      },
      [&](std::string_view s) { e.out += s; }, [&](std::string_view s) { e.err += s; });
  return e;
}

const std::string kErase = "\b \b";
const std::string kZero(1, '\0');

TEST(Pass, ReadingLoop) {
  struct Case {
    std::vector<std::string> keys;
    std::string phrase, out;
  } cases[] = {
      {{"a", "b", "c", "d", "\r"}, "abcd", "****"},
      {{"a", "b", "c", "\n"}, "abc", "***"},
      {{"\x7f", "\b", "x", "\r"}, "x", "*"},           // Backspace on empty does nothing
      {{"a", "b", "\x7f", "\r"}, "a", "**" + kErase},  // one Backspace leaves one byte
      {{"a", "\b", "\b", "b", "\r"}, "b", "*" + kErase + "*"},
      {{kZero, "a", kZero, "\r"}, "a", "*"},  // key 0 is ignored
      {{"\r"}, "", ""},
      {{"a", "b"}, "ab", "**"},  // end of input ends the entry
      {{}, "", ""},
      {{"\xC3\xA8", "x", "\r"}, "\xC3\xA8x", "**"},                   // è kept whole, one mask
      {{"a", "\xF0\x9F\x98\x80", "\x7f", "\r"}, "a", "**" + kErase},  // emoji erased whole
      {{"\xE2\x82\xAC", "\xC3\xA8", "\b", "\r"}, "\xE2\x82\xAC", "**" + kErase},
      {{"a", "\r", "b", "\r"}, "a", "*"},  // keys after Enter stay unread
  };
  for (const Case& c : cases) {
    Entry e = run(c.keys);
    EXPECT_EQ(e.phrase, c.phrase);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, "\n");
  }
}

// An entry that goes on and on ends once it is longer than any phrase, after reading one key
// past the limit, with one mask per key kept; a long phrase within the limit is read whole.
TEST(Pass, EndlessEntryEndsPastTheLimit) {
  for (std::string key : {std::string("x"), std::string("\xC3\xA8")}) {
    size_t read = 0;
    std::string out;
    std::string phrase = readPhrase(
        true,
        [&] {
          ++read;
          return read > 10 * kMaxPhraseBytes ? std::string() : key;
        },
        [&](std::string_view s) { out += s; }, [](std::string_view) {});
    size_t kept = kMaxPhraseBytes / key.size();
    EXPECT_EQ(read, kept + 1) << key;
    EXPECT_GT(phrase.size(), kMaxPhraseBytes);
    EXPECT_EQ(out, std::string(kept, '*'));
  }
  Entry full = run({std::string(kMaxPhraseBytes, 'y'), "\r"});
  EXPECT_EQ(full.phrase, std::string(kMaxPhraseBytes, 'y'));
}

TEST(Pass, UnmaskedEchoesNothing) {
  Entry e = run({"a", "b", "\x7f", "c", "\r"}, false);
  EXPECT_EQ(e.phrase, "ac");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "\n");
}

TEST(Pass, SurrogatePairsBecomeOneCharacter) {
  int used = 0;
  EXPECT_EQ(decodeUtf16(0xD83D, 0xDE00, &used), U'\U0001F600');
  EXPECT_EQ(used, 2);
  EXPECT_EQ(decodeUtf16(0xD83D, u'x', &used), kReplacement);  // lone high surrogate
  EXPECT_EQ(used, 1);
  EXPECT_EQ(decodeUtf16(0xDE00, 0, &used), kReplacement);  // lone low surrogate
  EXPECT_EQ(decodeUtf16(u'\u00e8', 0, &used), U'\u00e8');
  EXPECT_EQ(used, 1);
}

TEST(Pass, KeyReadModeTurnsLineInputAndEchoOffWhateverTheyWere) {
  struct {
    uint32_t mode, read;
  } cases[] = {
      {0x1f7, 0x1f1},  // a console in its usual mode
      {0x1f1, 0x1f1},  // echo and line input already off: they stay off
      {0x1f3, 0x1f1},  // line input on, echo off
      {0x1f5, 0x1f1},  // echo on, line input off
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(keyReadMode(c.mode), c.read) << std::hex << c.mode;
}

TEST(Confirmation, ReverseByCodePoints) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"\xC3\xA8", "\xC3\xA8"},
      {"abc", "cba"},
      {"caff\xC3\xA8",
       "\xC3\xA8"
       "ffac"},
      {"a\xF0\x9F\x98\x80"
       "b\xE2\x82\xAC",
       "\xE2\x82\xAC"
       "b\xF0\x9F\x98\x80"
       "a"},
      {"a\xFF"
       "b",
       "b\xEF\xBF\xBD"
       "a"},                                                     // invalid byte becomes U+FFFD
      {"x\xC3", "\xEF\xBF\xBDx"},                                // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Reverse(c.in), c.out) << c.in;
}

}  // namespace
