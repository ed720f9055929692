// The names of files this run has started under a folder and not yet published or dropped, and
// the latest creations, so that a look-up made ahead of a record's turn can be told stale.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "content_digest.h"
#include "fs.h"
#include "mutex.h"

// What a name of an export folder stands for: what the file system holds under it, or a file of
// this run still being written.
struct FolderEntry : Entry {
  // A file this run is still writing: `digest` is the SHA-256 of its bytes, when the export
  // compares content.
  bool underWay = false;
  Digest digest{};
};

class NamesUnderWay {
 public:
  // On the deciding thread: the name key `k` is under way from now on, as a file of `size` bytes
  // whose bytes have `digest`. Returns the number of this creation, from 1.
  uint64_t add(const std::string& k, uint64_t size, const Digest& digest);
  // Any thread: creation `seq` of `k` is published or dropped, unless a later one of that name
  // is under way.
  void forget(const std::string& k, uint64_t seq);
  // Any thread: whether `k` is under way, and then what it stands for.
  bool find(const std::string& k, FolderEntry* entry) const;
  // Any thread: the creations so far.
  uint64_t created() const { return created_.load(); }
  // On the deciding thread: whether `k` may have been created after the first `since` creations.
  bool createdSince(const std::string& k, uint64_t since) const;

 private:
  struct Live {
    uint64_t size = 0, seq = 0;
    Digest digest{};
  };
  mutable Mutex mu_;
  std::unordered_map<std::string, Live> live_ GUARDED_BY(mu_);
  // The deciding thread's own: the latest creations, and each name's latest among them.
  std::atomic<uint64_t> created_{0};
  std::deque<std::pair<uint64_t, std::string>> recent_;
  std::unordered_map<std::string, uint64_t> recentSeq_;
  static constexpr size_t kRecent = 8192;  // more than the records in flight
};
