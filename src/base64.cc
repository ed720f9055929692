#include "base64.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t kBad = 0x01000000;  // set in a table entry for every byte outside the alphabet

constexpr int sextet(unsigned c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One table per position in a group of four, each holding the sextet already shifted into
// place, so that a group decodes with four loads and three ORs.
struct Tables {
  std::array<uint32_t, 256> t[4];
};

constexpr Tables makeTables() {
  Tables tb{};
  for (unsigned c = 0; c < 256; ++c) {
    int v = sextet(c);
    for (int pos = 0; pos < 4; ++pos) {
      tb.t[pos][c] = v < 0 ? kBad : static_cast<uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return tb;
}

constexpr Tables kTables = makeTables();

inline uint32_t group(const unsigned char* p) {
  return kTables.t[0][p[0]] | kTables.t[1][p[1]] | kTables.t[2][p[2]] | kTables.t[3][p[3]];
}

inline void store3(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
}

Status badByte(uint64_t at, unsigned char c, const char* what) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(at) + " (" + what +
                       " 0x" + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15] + ")");
}

}  // namespace

Status Base64Decoder::update(std::string_view input, uint8_t* out, size_t* written) {
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const size_t n = input.size();
  size_t i = 0;
  uint8_t* o = out;
  while (i < n) {
    if (have_ == 0 && pad_ == 0 && !done_) {
      // Fast path: whole groups with no line break or padding in them.
      while (i + 16 <= n) {
        uint32_t a = group(in + i), b = group(in + i + 4), c = group(in + i + 8),
                 d = group(in + i + 12);
        if ((a | b | c | d) & kBad) break;
        store3(o, a);
        store3(o + 3, b);
        store3(o + 6, c);
        store3(o + 9, d);
        o += 12;
        i += 16;
      }
      while (i + 4 <= n) {
        uint32_t a = group(in + i);
        if (a & kBad) break;
        store3(o, a);
        o += 3;
        i += 4;
      }
      if (i == n) break;
    }
    // Slow path: one byte at a time until a group boundary is reached again.
    unsigned char c = in[i];
    uint64_t at = offset_ + i;
    ++i;
    if (c == '\r' || c == '\n') continue;
    if (done_) {
      *written = static_cast<size_t>(o - out);
      offset_ += i - 1;
      return badByte(at, c, "data after padding:");
    }
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (have_ + pad_ < 2) {
        *written = static_cast<size_t>(o - out);
        offset_ += i - 1;
        return badByte(at, c, "misplaced padding:");
      }
      ++pad_;
      if (have_ + pad_ == 4) {
        uint32_t v = quad_ << (6 * pad_);
        o[0] = static_cast<uint8_t>(v >> 16);
        if (have_ == 3) o[1] = static_cast<uint8_t>(v >> 8);
        o += have_ - 1;
        done_ = true;
      }
      continue;
    }
    int v = sextet(c);
    if (v < 0 || pad_ > 0) {
      *written = static_cast<size_t>(o - out);
      offset_ += i - 1;
      return badByte(at, c, v < 0 ? "byte" : "data after padding:");
    }
    quad_ = (quad_ << 6) | static_cast<uint32_t>(v);
    if (++have_ == 4) {
      store3(o, quad_);
      o += 3;
      have_ = 0;
      quad_ = 0;
    }
  }
  offset_ += n;
  *written = static_cast<size_t>(o - out);
  return Status();
}

Status Base64Decoder::finish() const {
  if ((have_ != 0 || pad_ != 0) && !done_) {
    return Status::Error("illegal base64 data at input byte " + std::to_string(offset_) +
                         " (input ends inside a group of four)");
  }
  return Status();
}

Status base64Decode(std::string_view in, std::string* out) {
  out->resize(Base64Decoder::maxDecodedSize(in.size()));
  Base64Decoder d;
  size_t n = 0;
  Status s = d.update(in, reinterpret_cast<uint8_t*>(out->data()), &n);
  out->resize(n);
  if (!s.ok()) return s;
  return d.finish();
}

Status base64DecodedSize(std::string_view in, uint64_t* size) {
  constexpr size_t kStep = 4u << 10;
  uint8_t scratch[Base64Decoder::maxDecodedSize(kStep)];
  Base64Decoder d;
  *size = 0;
  for (size_t at = 0; at < in.size(); at += kStep) {
    size_t n = 0;
    Status s = d.update(in.substr(at, kStep), scratch, &n);
    if (!s.ok()) return s;
    *size += n;
  }
  return d.finish();
}

namespace {

bool isBreak(char c) { return c == '\r' || c == '\n'; }

// The characters of the alphabet.
constexpr std::array<bool, 256> kAlphabet = [] {
  std::array<bool, 256> a{};
  for (int c = 'A'; c <= 'Z'; ++c) a[c] = a[c - 'A' + 'a'] = true;
  for (int c = '0'; c <= '9'; ++c) a[c] = true;
  a['+'] = a['/'] = true;
  return a;
}();

bool inAlphabet(char c) { return kAlphabet[static_cast<uint8_t>(c)]; }

// Per character: 1 for a line break, 2 for what is neither a break nor in the alphabet ("=" and
// the invalid), 0 for the alphabet. Read a whole head at a time, without a branch per character.
constexpr std::array<uint8_t, 256> kKind = [] {
  std::array<uint8_t, 256> k{};
  for (int c = 0; c < 256; ++c) k[c] = kAlphabet[c] ? 0 : 2;
  k['\n'] = k['\r'] = 1;
  return k;
}();

// Whether `head`, `breaks` of whose characters are line breaks, follows lines of `width`
// characters, each ended by `brk`: the breaks are where the layout puts them, and nowhere else.
bool keepsLayout(std::string_view head, size_t breaks, size_t width, std::string_view brk) {
  size_t placed = 0;
  for (size_t at = width; at < head.size(); at += width + brk.size()) {
    for (size_t i = 0; i < brk.size() && at + i < head.size(); ++i, ++placed) {
      if (head[at + i] != brk[i]) return false;
    }
  }
  return placed == breaks;
}

// The bounds that the layout of `head` gives.
SizeBounds layoutBounds(uint64_t storedLen, std::string_view head) {
  SizeBounds b;
  if (head.size() >= storedLen) {
    uint64_t size = 0;
    if (!base64DecodedSize(head.substr(0, storedLen), &size).ok())
      b.kind = SizeBounds::kInvalid;
    else
      b = SizeBounds{SizeBounds::kRange, size, size};
    return b;
  }
  size_t breaks = 0;
  uint8_t other = 0;
  for (char c : head) {
    uint8_t k = kKind[static_cast<uint8_t>(c)];
    breaks += k & 1;
    other |= k;
  }
  for (size_t i = 0; (other & 2) != 0 && i < head.size(); ++i) {
    char c = head[i];
    if (c == '=') return b;  // padding this early: only the whole text can tell
    if (!inAlphabet(c) && !isBreak(c)) return SizeBounds{SizeBounds::kInvalid, 0, 0};
  }
  size_t width = 0;
  while (width < head.size() && !isBreak(head[width])) ++width;
  std::string_view brk;
  if (width == head.size()) {
    width = storedLen;  // one line, as far as the head shows
  } else {
    size_t end = width;
    while (end < head.size() && isBreak(head[end])) ++end;
    brk = head.substr(width, end - width);
    if (width == 0 || (brk != "\n" && brk != "\r\n") || !keepsLayout(head, breaks, width, brk)) {
      return b;
    }
  }
  // The data characters d of n lines with n - 1 breaks, or n breaks with one after the last.
  const uint64_t t = brk.size(), w = width;
  bool found = false;
  for (uint64_t trailing = 0; trailing <= (t > 0 ? 1 : 0); ++trailing) {
    uint64_t guess = (storedLen + t) / (w + t);
    for (uint64_t n = guess > 2 ? guess - 2 : 1; n <= guess + 2; ++n) {
      if (t * (n - 1 + trailing) >= storedLen) break;
      uint64_t d = storedLen - t * (n - 1 + trailing);
      if (d <= (n - 1) * w || d > n * w || d % 4 != 0) continue;
      uint64_t full = d / 4 * 3;
      b.lo = found ? std::min(b.lo, full - 2) : full - 2;
      b.hi = found ? std::max(b.hi, full) : full;
      found = true;
    }
  }
  b.kind = found ? SizeBounds::kRange : SizeBounds::kOpen;
  return b;
}

}  // namespace

SizeBounds base64SizeBounds(uint64_t storedLen, std::string_view head) {
  SizeBounds b = layoutBounds(storedLen, head);
  b.most = b.kind == SizeBounds::kRange ? b.hi : storedLen / 4 * 3;
  return b;
}
