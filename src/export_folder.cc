#include "export_folder.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "names.h"

namespace {

// Names as the file system takes them: two that differ only in case are one on Windows.
std::string key(const std::string& name) { return nameKey(name, hostPlatform()); }

}  // namespace

FolderShared::FolderShared(FileSystem& f, int gatherMs)
    : fs(f), budget(f.openLimit()), threads(gatherMs) {}

// A prepared file, shared with the early barrier that may be making it durable meanwhile. Its
// flags are guarded by its folder's earlyMu_.
struct PreparedFile::State {
  ExportFolder* folder = nullptr;  // null once adopted
  TempFile temp;
  bool inBarrier = false;  // its handle is in use by an early barrier
  bool dropLater = false;  // dropped during that barrier: the barrier removes it
  bool gone = false;       // removed
  OpenPlace place;         // in the run's budget of open files
};

PreparedFile::~PreparedFile() {
  ExportFolder* f = s_ ? s_->folder : nullptr;
  if (f == nullptr) return;  // adopted
  {
    std::lock_guard<std::mutex> lock(f->earlyMu_);
    if (s_->inBarrier) {
      s_->dropLater = true;
      return;
    }
    s_->gone = true;
  }
  f->release(*s_);
}

Status PreparedFile::write(const void* data, size_t n) {
  return s_->folder->folder_->write(s_->temp, data, n);
}

Status PreparedFile::end() {
  Status s = s_->folder->folder_->startWriteBack(s_->temp);
  if (s.ok()) s_->folder->ended(s_);
  return s;
}

uint64_t PreparedFile::bytes() const { return s_->temp.bytes; }

ExportFolder::ExportFolder(FolderShared& pipeline) : run_(pipeline) {}

ExportFolder::~ExportFolder() {
  if (!folder_) return;
  bool published = publisher_->published() > 0;
  publisher_.reset();
  {
    // An early barrier may still hold files of this folder.
    std::unique_lock<std::mutex> lock(earlyMu_);
    earlyDone_.wait(lock, [&] { return !earlyQueued_; });
  }
  // The names are made durable on the syncing thread, by or after the next barrier, while the
  // export goes on; the run waits for it before it ends.
  std::shared_ptr<Folder> folder(std::move(folder_));
  PublishThreads& threads = run_.threads;
  if (published) threads.syncer().submit([&threads, folder] { threads.syncNamesLater(folder); }, 0);
}

Status ExportFolder::open(const std::string& path) {
  Status s = run_.fs.openFolder(path, &folder_);
  if (!s.ok()) return s;
  publisher_ = std::make_unique<BatchPublisher>(
      *folder_, run_.threads, run_.budget,
      [this](const PendingFile& f) { names_.forget(key(f.name), f.seq); });
  bool any = true;
  if (folder_->holdsEntries(&any).ok() && !any) made_ = std::make_unique<NameFilter>();
  return Status();
}

Status ExportFolder::ask(const std::string& name, const std::string& k, FolderEntry* entry) {
  *entry = FolderEntry{};
  if (made_ && !made_->mayHold(k)) return Status();
  return folder_->lookUp(name, entry);
}

void ExportFolder::probe(const std::string& name, Probe* p) {
  *p = Probe{};
  p->done = true;
  p->seq = names_.created();
  const std::string k = key(name);
  FolderEntry live;
  p->again = names_.find(k, &live);
  if (!p->again) p->status = ask(name, k, &p->entry);
}

Status ExportFolder::lookUp(const std::string& name, FolderEntry* entry, const Probe* p) {
  const std::string k = key(name);
  if (names_.find(k, entry)) return Status();
  if (p != nullptr && p->done && !p->again && !names_.createdSince(k, p->seq)) {
    *entry = p->entry;
    return p->status;
  }
  return ask(name, k, entry);
}

Status ExportFolder::startFile(int64_t turn, std::unique_ptr<PreparedFile>* file) {
  file->reset();
  OpenFileBudget& budget = run_.budget;
  auto makeRoom = [this] { publisher_->makeRoom(); };
  // Without a turn: a record of a later range, which takes a place only while many are free.
  OpenPlace place;
  if (turn >= 0) {
    place = budget.take(static_cast<uint64_t>(turn), makeRoom);
  } else if (budget.tryTake(budget.limit() / 2)) {
    place = OpenPlace{-1, true};
  } else {
    return Status();
  }
  auto st = std::make_shared<PreparedFile::State>();
  bool outOfHandles = false;
  Status s = folder_->createTemp(&st->temp, &outOfHandles);
  for (int attempt = 0; !s.ok() && outOfHandles && attempt < 3; ++attempt) {
    // The system allows fewer open files than we thought: keep below what is open now, publish
    // everything adopted, and try again once the turns before this one are served and before
    // later turns. Without a turn, the record waits for its turn instead.
    if (turn < 0) {
      budget.release(place);
      budget.lower(budget.open());
      return Status();
    }
    budget.giveBack(place);
    budget.lower(budget.open());
    publisher_->drain();
    place = budget.retake(static_cast<uint64_t>(turn), makeRoom);
    s = folder_->createTemp(&st->temp, &outOfHandles);
  }
  if (!s.ok()) {
    budget.release(place);
    return s;
  }
  st->place = place;
  st->folder = this;
  file->reset(new PreparedFile);
  (*file)->s_ = std::move(st);
  return Status();
}

void ExportFolder::ended(const std::shared_ptr<PreparedFile::State>& st) {
  std::lock_guard<std::mutex> lock(earlyMu_);
  if (early_.size() >= 2 * BatchPublisher::kBatchFiles) {
    // Small files rarely add up to an early barrier: keep only those still waiting for one.
    auto done = [](const auto& e) { return e->folder == nullptr || e->gone; };
    early_.erase(std::remove_if(early_.begin(), early_.end(), done), early_.end());
  }
  early_.push_back(st);
  earlyBytes_ += st->temp.bytes;
  if (earlyBytes_ >= kEarlySyncBytes && !earlyQueued_) {
    earlyQueued_ = true;
    run_.threads.syncer().submit([this] { earlyBarrier(); }, 0);
  }
}

// On the syncing thread: an early barrier over prepared files, so that the disk writes them
// while their records wait. Errors are left for the barrier of their batch to report. A file
// adopted meanwhile is safe: the barrier of its batch runs on this same thread, so never at the
// same time as this one.
void ExportFolder::earlyBarrier() {
  std::vector<std::shared_ptr<PreparedFile::State>> states;
  {
    std::lock_guard<std::mutex> lock(earlyMu_);
    for (auto& st : early_) {
      // An adopted file may already be published and closed; a removed one is gone.
      if (st->folder == nullptr || st->gone) continue;
      st->inBarrier = true;
      states.push_back(st);
    }
    early_.clear();
    earlyBytes_ = 0;
  }
  if (states.empty()) {
    std::lock_guard<std::mutex> lock(earlyMu_);
    earlyQueued_ = false;
    earlyDone_.notify_all();
    return;
  }
  std::vector<TempFile*> temps;
  for (auto& st : states) temps.push_back(&st->temp);
  std::vector<std::string> errors(temps.size());
  folder_->barrier(temps, &errors);
  std::vector<std::shared_ptr<PreparedFile::State>> drops;
  {
    std::lock_guard<std::mutex> lock(earlyMu_);
    for (auto& st : states) {
      st->inBarrier = false;
      if (st->dropLater) drops.push_back(st);
    }
  }
  for (auto& st : drops) release(*st);
  std::lock_guard<std::mutex> lock(earlyMu_);
  earlyQueued_ = false;
  earlyDone_.notify_all();
}

void ExportFolder::release(PreparedFile::State& st) {
  folder_->drop(st.temp);
  run_.budget.release(st.place);
}

void ExportFolder::adopt(std::unique_ptr<PreparedFile> file, const std::string& name,
                         std::string tag, const Digest& digest) {
  const std::string k = key(name);
  if (made_) made_->add(k);  // before it can be seen under way or in the folder
  uint64_t seq = names_.add(k, file->s_->temp.bytes, digest);
  TempFile temp;
  {
    std::lock_guard<std::mutex> lock(earlyMu_);
    file->s_->folder = nullptr;  // the batch owns the temporary now
    temp = file->s_->temp;
  }
  publisher_->add(PendingFile{temp, name, std::move(tag), seq, file->s_->place});
}

void ExportFolder::collectFailures(std::vector<Unpublished>* failed) {
  publisher_->takeFailures(failed);
}

void ExportFolder::close(std::function<void(const std::vector<Unpublished>&)> done) {
  publisher_->close([this, done = std::move(done)] {
    std::vector<Unpublished> failed;
    publisher_->takeFailures(&failed);
    done(failed);
  });
}

void ExportFolder::removeStaleTemporaries() {
  std::vector<std::string> names;
  if (!folder_->listTemporaries(&names).ok()) return;
  uint64_t self = run_.fs.processId();
  for (const std::string& name : names) {
    uint64_t owner = temporaryOwner(name);
    // Another run may be writing in this folder: only what a finished process left goes.
    if (owner == 0 || owner == self || run_.fs.processAlive(owner)) continue;
    folder_->remove(name);
  }
}

Status ExportFolder::openRead(const std::string& name, std::unique_ptr<FileReader>* reader) {
  return folder_->openRead(name, reader);
}

uint64_t ExportFolder::published() const { return publisher_ ? publisher_->published() : 0; }
uint64_t ExportFolder::publishedBytes() const {
  return publisher_ ? publisher_->publishedBytes() : 0;
}
