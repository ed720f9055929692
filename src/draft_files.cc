#include "draft_files.h"

#include <algorithm>

// A prepared file, shared with the early barrier that may be making it durable meanwhile. Its
// flags are guarded by its owner's earlyMu_; the rest is set before it is shared.
struct DraftFile::State {
  DraftFiles* owner = nullptr;
  TempFile temp;
  OpenPlace place;         // in the run's budget of open files
  bool adopted = false;    // its batch owns the temporary now
  bool inBarrier = false;  // its handle is in use by an early barrier
  bool dropLater = false;  // dropped during that barrier: the barrier removes it
  bool gone = false;       // removed
};

DraftFile::~DraftFile() {
  if (!s_) return;
  DraftFiles* owner = s_->owner;
  {
    MutexLock lock(owner->earlyMu_);
    if (s_->adopted) return;
    if (s_->inBarrier) {
      s_->dropLater = true;
      return;
    }
    s_->gone = true;
  }
  owner->release(*s_);
}

Status DraftFile::write(const void* data, size_t n) {
  return s_->owner->folder_.write(s_->temp, data, n);
}

Status DraftFile::end() {
  Status s = s_->owner->folder_.startWriteBack(s_->temp);
  if (s.ok()) s_->owner->ended(s_);
  return s;
}

uint64_t DraftFile::bytes() const { return s_->temp.bytes; }

DraftFiles::DraftFiles(Folder& folder, OpenFileBudget& budget, PublishThreads& threads,
                       BatchPublisher& publisher)
    : folder_(folder), budget_(budget), threads_(threads), publisher_(publisher) {}

DraftFiles::~DraftFiles() {
  MutexLock lock(earlyMu_);
  earlyDone_.wait(earlyMu_, [&]() REQUIRES(earlyMu_) { return !earlyQueued_; });
}

Status DraftFiles::start(OpenTurn turn, std::unique_ptr<DraftFile>* file) {
  file->reset();
  auto makeRoom = [this] { publisher_.makeRoom(); };
  // Without a turn: a record of a later range, which takes a place only while many are free.
  bool inTurn = static_cast<bool>(turn);
  OpenPlace place =
      inTurn ? budget_.take(std::move(turn), makeRoom) : budget_.tryTake(budget_.limit() / 2);
  if (!place) return Status();
  auto st = std::make_shared<DraftFile::State>();
  bool outOfHandles = false;
  Status s = folder_.createTemp(&st->temp, &outOfHandles);
  for (int attempt = 0; !s.ok() && outOfHandles && attempt < 3; ++attempt) {
    // The system allows fewer open files than we thought: keep below what is open now, publish
    // everything adopted, and try again once the turns before this one are served and before
    // later turns. Without a turn, the record waits for its turn instead.
    if (!inTurn) {
      place.reset();
      budget_.lower(budget_.open());
      return Status();
    }
    auto lowerAndPublish = [this] {
      budget_.lower(budget_.open());
      publisher_.drain();
    };
    place = budget_.takeAgain(std::move(place), lowerAndPublish, makeRoom);
    s = folder_.createTemp(&st->temp, &outOfHandles);
  }
  if (!s.ok()) return s;  // the place is given back with `place`
  st->place = std::move(place);
  st->owner = this;
  file->reset(new DraftFile);
  (*file)->s_ = std::move(st);
  return Status();
}

PendingFile DraftFiles::adopt(std::unique_ptr<DraftFile> file) {
  PendingFile out;
  MutexLock lock(earlyMu_);
  file->s_->adopted = true;
  out.temp = file->s_->temp;
  out.place = std::move(file->s_->place);
  return out;
}

void DraftFiles::ended(const std::shared_ptr<DraftFile::State>& st) {
  MutexLock lock(earlyMu_);
  if (early_.size() >= 2 * BatchPublisher::kBatchFiles) {
    // Small files rarely add up to an early barrier: keep only those still waiting for one.
    auto done = [](const auto& e) { return e->adopted || e->gone; };
    early_.erase(std::remove_if(early_.begin(), early_.end(), done), early_.end());
  }
  early_.push_back(st);
  earlyBytes_ += st->temp.bytes;
  if (earlyBytes_ >= kEarlySyncBytes && !earlyQueued_) {
    earlyQueued_ = true;
    threads_.syncer().submit([this] { earlyBarrier(); }, 0);
  }
}

// On the syncing thread: an early barrier over prepared files, so that the disk writes them
// while their records wait. Errors are left for the barrier of their batch to report. A file
// adopted meanwhile is safe: the barrier of its batch runs on this same thread, so never at the
// same time as this one.
void DraftFiles::earlyBarrier() {
  std::vector<std::shared_ptr<DraftFile::State>> states;
  {
    MutexLock lock(earlyMu_);
    for (auto& st : early_) {
      // An adopted file may already be published and closed; a removed one is gone.
      if (st->adopted || st->gone) continue;
      st->inBarrier = true;
      states.push_back(st);
    }
    early_.clear();
    earlyBytes_ = 0;
  }
  if (!states.empty()) {
    std::vector<TempFile*> temps;
    for (auto& st : states) temps.push_back(&st->temp);
    std::vector<std::string> errors(temps.size());
    folder_.barrier(temps, &errors);
    std::vector<std::shared_ptr<DraftFile::State>> drops;
    {
      MutexLock lock(earlyMu_);
      for (auto& st : states) {
        st->inBarrier = false;
        if (st->dropLater) drops.push_back(st);
      }
    }
    for (auto& st : drops) release(*st);
  }
  MutexLock lock(earlyMu_);
  earlyQueued_ = false;
  earlyDone_.notifyAll();
}

void DraftFiles::release(DraftFile::State& st) {
  folder_.drop(st.temp);
  st.place.reset();
}
