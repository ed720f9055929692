// The names a run created in a folder that held nothing when it was opened. A name it has never
// seen cannot be in the folder (unless another program put it there meanwhile, which publishing
// without replacing then finds), so it needs no look-up: in a large folder, look-ups contend with
// the creation of names for the folder's lock. Its size is fixed: more names only make it answer
// "maybe" more often, and a "maybe" is asked of the file system. Any thread may call it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class NameFilter {
 public:
  // Adds the name key `k`.
  void add(const std::string& k);
  // False when `k` was surely never added.
  bool mayHold(const std::string& k) const;

 private:
  static constexpr size_t kBits = size_t{1} << 23;  // 1 MiB: a few percent of "maybe" at 10^6
  static constexpr size_t kHashes = 4;
  std::array<size_t, kHashes> bits(const std::string& k) const;
  std::vector<std::atomic<uint64_t>> words_ = std::vector<std::atomic<uint64_t>>(kBits / 64);
};
