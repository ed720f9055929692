// Feeds arbitrary bytes to the base64 decoder, whole and in pieces, and checks that both ways
// agree and that nothing is written past the promised room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size for the second decoding.
  size_t piece = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string whole;
  Status wholeStatus = base64Decode(in, &whole);

  Base64Decoder d;
  std::string pieces;
  Status s;
  for (size_t at = 0; at < in.size() && s.ok(); at += piece) {
    std::string_view part = in.substr(at, piece);
    // Exactly the promised room, on the heap, so that an overrun is caught.
    std::vector<uint8_t> out(Base64Decoder::maxDecodedSize(part.size()));
    size_t n = 0;
    s = d.update(part, out.data(), &n);
    if (n > out.size()) std::abort();
    pieces.append(reinterpret_cast<char*>(out.data()), n);
  }
  if (s.ok()) s = d.finish();
  if (s.ok() != wholeStatus.ok()) std::abort();
  if (s.ok() && pieces != whole) std::abort();
  if (!s.ok() && s.text() != wholeStatus.text()) std::abort();
  if (whole.size() > in.size()) std::abort();
  return 0;
}
