/*
 * Feeds the same bytes to a digest in differing pieces and expects one result, checked against
 * known SHA-256 values and against slightly altered input.
 */
#include "content_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The digest that compares a file still being written is SHA-256, whatever the pieces its bytes
// came in.
TEST(ContentDigestTest, Sha256WhateverThePieces) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7 % 256);
  auto cut = [&](const std::string& text, std::vector<size_t> sizes) {
    ContentDigest d;
    size_t at = 0;
    for (size_t n : sizes) {
      d.add(text.data() + at, n);
      at += n;
    }
    // The rest goes in as one piece, so empty `sizes` means all at once; sizes summing past the
    // text would wrap this length.
    d.add(text.data() + at, text.size() - at);
    return d.finish();
  };
  auto hex = [](const Digest& d) {
    std::string out;
    for (uint8_t b : d) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
  };
  EXPECT_EQ(hex(cut("abc", {})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(cut("", {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digest whole = cut(bytes, {});
  // These sum to 32, half a 64-byte SHA-256 block, so the remaining 968 bytes start mid-block.
  EXPECT_EQ(cut(bytes, {1, 2, 3, 5, 8, 13}), whole);
  EXPECT_EQ(cut(bytes, {0, 7, 9, 500}), whole);
  std::string changed = bytes;
  changed[998] ^= 1;
  EXPECT_NE(cut(changed, {}), whole);
  EXPECT_NE(cut(bytes.substr(0, 999), {}), whole);
}

}  // namespace
