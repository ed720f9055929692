#include "names_under_way.h"

uint64_t NamesUnderWay::add(const std::string& k, uint64_t size, const Digest& digest) {
  uint64_t seq = created_ + 1;  // only this thread counts creations
  {
    MutexLock lock(mu_);
    live_[k] = Live{size, seq, digest};
  }
  // Counted once the name is live, so that a look-up that does not see it counted sees it live.
  created_ = seq;
  recent_.emplace_back(seq, k);
  recentSeq_[k] = seq;
  if (recent_.size() > kRecent) {
    auto& [oldSeq, oldName] = recent_.front();
    auto it = recentSeq_.find(oldName);
    if (it != recentSeq_.end() && it->second == oldSeq) recentSeq_.erase(it);
    recent_.pop_front();
  }
  return seq;
}

void NamesUnderWay::forget(const std::string& k, uint64_t seq) {
  MutexLock lock(mu_);
  auto it = live_.find(k);
  if (it != live_.end() && it->second.seq == seq) live_.erase(it);
}

bool NamesUnderWay::find(const std::string& k, FolderEntry* entry) const {
  MutexLock lock(mu_);
  auto it = live_.find(k);
  if (it == live_.end()) return false;
  *entry = FolderEntry{};
  entry->kind = Entry::kFile;
  entry->size = it->second.size;
  entry->underWay = true;
  entry->digest = it->second.digest;
  return true;
}

bool NamesUnderWay::createdSince(const std::string& k, uint64_t since) const {
  if (created_ - since > recent_.size()) return true;  // older than what is remembered
  auto it = recentSeq_.find(k);
  return it != recentSeq_.end() && it->second > since;
}
