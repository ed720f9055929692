#include "base64.h"

#include <gtest/gtest.h>

#include <random>

#include "base64_encode.h"

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, DecodesValidInput) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmE=", "fooba"},
      {"\nZ\rm\n9\r\nv\n", "foo"},  // line breaks anywhere, even inside a group
      {"Zg=\n=", "f"},
      {"Zm8=\r\n", "fo"},
      {"\r\n", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = base64Decode(c.in, &out);
    EXPECT_TRUE(s.ok()) << "input " << c.in << ": " << s.text();
    EXPECT_EQ(out, c.out) << "input " << c.in;
  }
}

TEST(Base64, ErrorsNameTheOffset) {
  struct Case {
    std::string in;
    std::string offset;
  } cases[] = {
      {"Zm9v!A==", "4"},   // outside the alphabet
      {"Zm9v Zm9v", "4"},  // a space is not a line break
      {"Zm-v", "2"},       // URL alphabet is not ours
      {"=Zm9", "0"},       // padding at the start of a group
      {"Z===", "1"},       // padding after a single sextet
      {"Zm=v", "3"},       // data after padding inside a group
      {"Zg==Zg==", "4"},   // data after the final group
      {"Zm9", "3"},        // input ends inside a group
      {"Zg=", "3"},        // padding incomplete
      {"Zm9vY", "5"},     {"Zm9v\n\nZ", "7"},
  };
  for (const Case& c : cases) {
    std::string out;
    Status s = base64Decode(c.in, &out);
    ASSERT_FALSE(s.ok()) << "input " << c.in;
    EXPECT_NE(s.text().find("input byte " + c.offset + " "), std::string::npos)
        << "input " << c.in << ": " << s.text();
  }
}

// Decoding in pieces of any size gives what decoding at once gives, with or without line breaks.
TEST(Base64, PiecesDecodeLikeTheWhole) {
  for (size_t size : {0, 1, 2, 3, 57, 1000, 65536 + 7}) {
    for (size_t line : {0, 76, 5}) {
      std::string bytes = randomBytes(size, static_cast<unsigned>(size + line));
      std::string text = encode(bytes, line);
      std::string whole;
      ASSERT_TRUE(base64Decode(text, &whole).ok());
      EXPECT_EQ(whole, bytes) << size << "/" << line;

      std::mt19937 rng(static_cast<unsigned>(size));
      Base64Decoder d;
      std::string pieces;
      for (size_t at = 0; at < text.size();) {
        size_t n = std::min(text.size() - at, static_cast<size_t>(rng() % 40 + 1));
        std::vector<uint8_t> buf(Base64Decoder::maxDecodedSize(n));
        size_t got = 0;
        ASSERT_TRUE(d.update(std::string_view(text).substr(at, n), buf.data(), &got).ok());
        pieces.append(reinterpret_cast<char*>(buf.data()), got);
        at += n;
      }
      ASSERT_TRUE(d.finish().ok());
      EXPECT_EQ(pieces, bytes) << size << "/" << line;
    }
  }
}

TEST(Base64, ErrorOffsetCountsEarlierPieces) {
  Base64Decoder d;
  std::vector<uint8_t> buf(16);
  size_t got = 0;
  ASSERT_TRUE(d.update("Zm9v\n", buf.data(), &got).ok());
  EXPECT_EQ(got, 3u);
  Status s = d.update("Zm#v", buf.data(), &got);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.text().find("input byte 7 "), std::string::npos) << s.text();
}

// Lines of `width` ended by `brk`, with or without one after the last.
std::string layout(const std::string& b64, size_t width, const std::string& brk, bool trailing) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += width) {
    if (i > 0) out += brk;
    out += b64.substr(i, width);
  }
  return trailing ? out + brk : out;
}

// Every size and usual layout: the bounds hold the true size and differ from it by the padding
// at most, from the stored length and the first kHead bytes alone.
TEST(Base64SizeBounds, HoldTheTrueSizeForEveryLayout) {
  constexpr size_t kHead = 200;
  struct Layout {
    size_t width;
    const char* brk;
    bool trailing;
  };
  const Layout layouts[] = {{0, "", false},      {76, "\n", false},  {76, "\n", true},
                            {76, "\r\n", false}, {64, "\r\n", true}, {60, "\n", false}};
  std::mt19937 rng(5);
  for (size_t n : {0u, 1u, 2u, 3u, 100u, 149u, 150u, 151u, 152u, 1000u, 4096u, 100001u}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    for (const Layout& l : layouts) {
      std::string text =
          l.width ? layout(encode(bytes), l.width, l.brk, l.trailing) : encode(bytes);
      SCOPED_TRACE(std::to_string(n) + " bytes, lines of " + std::to_string(l.width));
      SizeBounds b = base64SizeBounds(text.size(), std::string_view(text).substr(0, kHead));
      ASSERT_EQ(b.kind, SizeBounds::kRange);
      EXPECT_LE(b.lo, n);
      EXPECT_GE(b.hi, n);
      EXPECT_LE(b.hi - b.lo, 2u);
      if (text.size() <= kHead) {
        EXPECT_EQ(b.lo, b.hi);  // the head is the whole text
      }
    }
  }
}

TEST(Base64SizeBounds, WhatTheHeadCannotTell) {
  std::string lines = layout(encode(std::string(3000, 'x')), 76, "\n", false);
  struct Case {
    const char* name;
    std::string text;
    SizeBounds::Kind kind;
  };
  const Case cases[] = {
      {"a byte outside the alphabet", "ab!d" + lines, SizeBounds::kInvalid},
      {"short and invalid", "Zm9v!!==", SizeBounds::kInvalid},
      {"short and cut", "Zm9vY", SizeBounds::kInvalid},
      {"padding early", "Zm9=" + lines, SizeBounds::kOpen},
      {"lines of changing width", lines.substr(0, 77) + lines.substr(78), SizeBounds::kOpen},
      {"a break first", "\n" + lines, SizeBounds::kOpen},
      {"a break within a later line", lines.substr(0, 100) + "\n" + lines.substr(100),
       SizeBounds::kOpen},
      {"two breaks between lines", lines.substr(0, 77) + "\n" + lines.substr(77),
       SizeBounds::kOpen},
      {"a character outside the alphabet on a later line",
       lines.substr(0, 150) + "!" + lines.substr(151), SizeBounds::kInvalid},
      {"a lone carriage return", layout(encode(std::string(3000, 'x')), 76, "\r", false),
       SizeBounds::kOpen},
      {"one line that cannot be whole", encode(std::string(3000, 'x')) + "ab", SizeBounds::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64SizeBounds(c.text.size(), std::string_view(c.text).substr(0, 200)).kind,
              c.kind);
  }
}

}  // namespace
