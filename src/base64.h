// Base64 decoding (RFC 4648 standard alphabet, "=" padding), fed in pieces so that a large
// content never has to exist whole in decoded form. Carriage returns and line feeds anywhere in
// the input are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "status.h"

class Base64Decoder {
 public:
  // The most bytes that decoding `n` input bytes can produce.
  static constexpr size_t maxDecodedSize(size_t n) { return n / 4 * 3 + 3; }

  // Decodes the next piece of the input into `out`, which must have room for
  // maxDecodedSize(in.size()) bytes, and sets `*written` to the bytes stored. An error names the
  // offset of the offending byte in the whole input: a byte outside the alphabet, padding in the
  // wrong place, or data after the padding. After an error the decoder must not be fed again.
  Status update(std::string_view in, uint8_t* out, size_t* written);

  // Ends the input. An error when the input stopped inside a group of four.
  Status finish() const;

  // Input bytes seen so far.
  uint64_t offset() const { return offset_; }

 private:
  uint32_t quad_ = 0;  // sextets of the group in progress
  int have_ = 0;       // how many of them
  int pad_ = 0;        // "=" seen in the final group
  bool done_ = false;  // the final, padded group is complete
  uint64_t offset_ = 0;
};

// Decodes the whole of `in` into `*out` (replacing its content).
Status base64Decode(std::string_view in, std::string* out);

// Checks that `in` is valid base64 and sets `*size` to the number of bytes it decodes to.
Status base64DecodedSize(std::string_view in, uint64_t* size);

// What the stored length of a base64 text and its first bytes `head` tell of the size it decodes
// to, without the rest: the layout of its first lines (their length and line break) is taken to
// hold to the end, as every base64 writer keeps it. `head` holds the first bytes, all of them
// when the text is that short.
struct SizeBounds {
  enum Kind {
    kRange,    // the decoded size is from `lo` to `hi`: they differ only by the padding
    kInvalid,  // the text is not valid base64
    kOpen,     // the layout cannot be told: only the whole text tells the size
  };
  Kind kind = kOpen;
  uint64_t lo = 0, hi = 0;
  uint64_t most = 0;  // the most it can decode to: `hi`, or what the length allows at all
};
SizeBounds base64SizeBounds(uint64_t storedLen, std::string_view head);
