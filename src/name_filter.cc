/*
 * Marks and tests four bits per key in a fixed table of atomic words, without a lock.
 */
#include "name_filter.h"

#include <functional>

void NameFilter::add(const std::string& k) {
  for (size_t bit : bits(k)) words_[bit / 64].fetch_or(uint64_t{1} << (bit % 64));
}

bool NameFilter::mayHold(const std::string& k) const {
  for (size_t bit : bits(k)) {
    if ((words_[bit / 64].load() & (uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

std::array<size_t, NameFilter::kHashes> NameFilter::bits(const std::string& k) const {
  uint64_t h = std::hash<std::string>{}(k);
  // Being odd, `g` shares no factor with kBits, a power of two, so a key's four positions differ.
  uint64_t g = (h ^ (h >> 31)) * 0x9e3779b97f4a7c15u | 1;  // a second hash, odd
  std::array<size_t, kHashes> out;
  for (size_t i = 0; i < kHashes; ++i) out[i] = static_cast<size_t>((h + i * g) % kBits);
  return out;
}
