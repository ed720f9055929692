#include "batch_publisher.h"

#include <algorithm>

void BatchPublisher::releasePlaces(Batch& b, OpenFileBudget& budget) {
  std::vector<OpenPlace> places;
  places.reserve(b.files.size());
  for (PendingFile& f : b.files) places.push_back(std::move(f.place));
  budget.release(places);
}

BatchPublisher::BatchPublisher(FileSystem& fs, Folder& folder, PublishThreads& threads,
                               OpenFileBudget& budget, std::function<void(const PendingFile&)> done)
    : fs_(fs),
      folder_(folder),
      threads_(threads),
      budget_(budget),
      done_(std::move(done)),
      queuedAs_{[this] { take(); }, [this](SyncedFileSystems& synced) { barrier(synced); },
                [this] { publish(); },
                [this](std::function<void()> closed) { whenIdle(std::move(closed)); }} {}

BatchPublisher::~BatchPublisher() {
  Batch left;
  {
    MutexLock lock(mu_);
    left = std::move(current_);
    current_ = Batch{};
  }
  // What was never handed over is not published. It is let go without the lock, as the closing
  // thread lets go of the rest: `done_` takes the lock of the names under way.
  for (PendingFile& f : left.files) {
    folder_.drop(f.temp);
    done_(f);
  }
  releasePlaces(left, budget_);
  waitIdle();
}

void BatchPublisher::add(PendingFile f) {
  MutexLock lock(mu_);
  if (current_.files.empty()) {
    current_.begun = fs_.now();
    current_.firstRecord = f.record;
  }
  uint64_t records = f.record >= current_.firstRecord ? f.record - current_.firstRecord + 1 : 0;
  current_.bytes += f.temp.bytes;
  current_.files.push_back(std::move(f));
  size_t files = current_.files.size();
  size_t most = std::clamp<size_t>(budget_.limit() / 2, 1, kBatchFiles);
  bool full = files >= most || current_.bytes >= kBatchBytes;
  // The clock is read only for a batch that may go for its age.
  bool idle = inFlight_ == 0;
  bool sparse = files < most / 2 && records >= 2 * static_cast<uint64_t>(files);
  if (full || (idle && budget_.anyWaiting()) ||
      (idle && sparse && fs_.now() - current_.begun >= kBatchAge)) {
    sealLocked();
  }
}

size_t BatchPublisher::gathered() {
  MutexLock lock(mu_);
  return current_.files.size();
}

void BatchPublisher::makeRoom() {
  {
    MutexLock lock(mu_);
    if (inFlight_ == 0) sealLocked();
  }
  // The room may be held by folders that ended.
  threads_.hurry();
}

void BatchPublisher::sealLocked(bool queue) {
  if (current_.files.empty()) return;
  sealed_.push_back(std::make_shared<Batch>(std::move(current_)));
  current_ = Batch{};
  ++inFlight_;
  if (queue && !queued_) {
    queued_ = true;
    threads_.queue(&queuedAs_, nullptr);
  }
}

void BatchPublisher::close(std::function<void()> closed) {
  MutexLock lock(mu_);
  // Queued once, as closing: the syncing thread never takes its last batch for one still
  // being written.
  sealLocked(false);
  threads_.queue(&queuedAs_, std::move(closed));
}

// A folder may be queued twice in one round (sealed batches, then its last): the second call
// adds what was sealed since, usually nothing.
void BatchPublisher::take() {
  MutexLock lock(mu_);
  queued_ = false;
  taken_.insert(taken_.end(), sealed_.begin(), sealed_.end());
  sealed_.clear();
}

void BatchPublisher::barrier(SyncedFileSystems& synced) {
  std::vector<std::shared_ptr<Batch>> taken;
  taken.swap(taken_);
  if (taken.empty()) return;
  std::vector<TempFile*> temps;
  for (auto& b : taken) {
    for (PendingFile& f : b->files) temps.push_back(&f.temp);
  }
  std::vector<std::string> errors(temps.size());
  // A sync of its file system earlier in the round made these files durable: they were whole
  // before it began.
  uint64_t fs = folder_.fileSystem();
  bool covered = synced.count(fs) > 0;
  if (!covered && folder_.barrier(temps, &errors) && fs != Folder::kUnknownFileSystem) {
    synced.insert(fs);
  }
  auto at = errors.begin();
  for (auto& b : taken) {
    b->errors.assign(at, at + static_cast<ptrdiff_t>(b->files.size()));
    at += static_cast<ptrdiff_t>(b->files.size());
  }
  synced_.insert(synced_.end(), taken.begin(), taken.end());
}

void BatchPublisher::publish() {
  for (auto& b : synced_) {
    threads_.publisher().submit(
        [this, b] {
          publishFiles(*b);
          threads_.closer().submit([this, b] { finishBatch(*b); }, 0);
        },
        0);
  }
  synced_.clear();
}

void BatchPublisher::waitIdle() {
  MutexLock lock(mu_);
  idle_.wait(mu_, [&]() REQUIRES(mu_) { return inFlight_ == 0; });
}

void BatchPublisher::whenIdle(std::function<void()> closed) {
  {
    MutexLock lock(mu_);
    if (inFlight_ > 0) {
      closed_ = std::move(closed);
      return;
    }
  }
  closed();
}

// On the publishing thread: each file of the batch, in turn.
void BatchPublisher::publishFiles(Batch& batch) {
  std::vector<Unpublished> failed;
  uint64_t files = 0, bytes = 0;
  for (size_t i = 0; i < batch.files.size(); ++i) {
    PendingFile& f = batch.files[i];
    if (batch.errors[i].empty()) {
      std::string why;
      Published p = folder_.publish(f.temp, f.name, &why);
      if (p == Published::kDone) {
        ++files;
        bytes += f.temp.bytes;
      } else {
        failed.push_back(
            Unpublished{f.tag, f.name, p == Published::kTaken, why, f.temp.bytes, f.digest});
      }
    } else {
      failed.push_back(Unpublished{f.tag, f.name, false, batch.errors[i], f.temp.bytes, f.digest});
    }
  }
  publishedFiles_ += files;
  publishedBytes_ += bytes;
  MutexLock lock(mu_);
  for (Unpublished& u : failed) failures_.push_back(std::move(u));
}

// Once every file of the batch is published, its names are let go. They are made durable by the
// barrier of the next batch (a sync of the file system covers them), or once the folder closes.
void BatchPublisher::finishBatch(Batch& batch) {
  for (PendingFile& f : batch.files) {
    folder_.drop(f.temp);
    done_(f);
  }
  OpenFileBudget& budget = budget_;
  std::function<void()> closed;
  {
    MutexLock lock(mu_);
    if (--inFlight_ == 0) closed.swap(closed_);
    idle_.notifyAll();
  }
  // Only now is the room given back: whoever it wakes to wait again for room asks makeRoom()
  // again, which must find this batch no longer under way and send the files gathered since.
  // (Given back first, a waiter woken by it could find the batch still under way, send
  // nothing, and wait for room that only the files gathered held: the export hung.) The
  // publisher may be gone once idle, and once `closed` has run: only the budget, which outlives
  // it, and what is on this stack are used.
  releasePlaces(batch, budget);
  if (closed) closed();
}

void BatchPublisher::drain() {
  {
    MutexLock lock(mu_);
    sealLocked();
  }
  threads_.hurry();
  waitIdle();
}

void BatchPublisher::takeFailures(std::vector<Unpublished>* failed) {
  MutexLock lock(mu_);
  for (Unpublished& u : failures_) failed->push_back(std::move(u));
  failures_.clear();
}
