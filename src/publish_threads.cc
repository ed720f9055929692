#include "publish_threads.h"

#include <algorithm>
#include <chrono>

#include "log.h"

PublishThreads::PublishThreads(int gatherMs)
    : gatherMs_(gatherMs),
      syncer_(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX)),
      closer_(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX)),
      publisher_(std::make_unique<Worker>(SIZE_MAX, SIZE_MAX)) {}

PublishThreads::~PublishThreads() {
  hurry();
  syncer_.reset();     // runs what is queued
  publisher_.reset();  // hands its last batches to the closing thread
  closer_.reset();
  for (auto& f : namesPending_) f->syncNames();
}

void PublishThreads::hurry() {
  MutexLock lock(mu_);
  hurry_ = true;
  queuedCv_.notifyAll();
}

void PublishThreads::syncNamesLater(std::shared_ptr<Folder> folder) {
  namesPending_.push_back(std::move(folder));
}

// Every folder pending had published all its names before the round began.
void PublishThreads::barrierDone(const SyncedFileSystems& synced) {
  for (auto& f : namesPending_) {
    if (!synced.count(f->fileSystem())) f->syncNames();
  }
  namesPending_.clear();
}

void PublishThreads::queue(const QueuedFolder* folder, std::function<void()> closed) {
  MutexLock lock(mu_);
  queued_.push_back(Queued{folder, std::move(closed)});
  queuedCv_.notifyAll();
  if (running_) return;
  running_ = true;
  syncer_->submit([this] { runQueued(); }, 0);
}

bool PublishThreads::fewClosingLocked() const {
  size_t closing = 0;
  for (const Queued& q : queued_) {
    if (q.closed) {
      if (++closing >= kGatherFolders) return false;
      continue;
    }
    bool ends = std::any_of(queued_.begin(), queued_.end(),
                            [&](const Queued& c) { return c.closed && c.folder == q.folder; });
    if (!ends) return false;
  }
  return true;
}

// A folder still being written may wait for room that its batches hold, so it is never kept
// waiting; nor is anyone who waits for a folder that ended (hurry()).
void PublishThreads::gatherLocked() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gatherMs_);
  queuedCv_.waitUntil(mu_, until, [&]() REQUIRES(mu_) {
    if (hurry_ || !fewClosingLocked()) return true;
    gatheringClosing_ =
        1 + static_cast<size_t>(std::count_if(queued_.begin(), queued_.end(),
                                              [](const Queued& q) { return q.closed != nullptr; }));
    gathering_.notifyAll();
    return false;
  });
  gatheringClosing_ = 0;
  hurry_ = false;
}

bool PublishThreads::waitUntilGathering(size_t closing, std::chrono::milliseconds most) {
  MutexLock lock(mu_);
  return gathering_.waitFor(mu_, most,
                            [&]() REQUIRES(mu_) { return gatheringClosing_ == closing + 1; });
}

// On the syncing thread: one barrier for every batch sealed by now, in every folder, then their
// files go to the publishing thread. When barriers are slower than the writing, the batches sealed
// meanwhile share the next one, so the disk, not the number of barriers, sets the pace.
void PublishThreads::runQueued() {
  std::vector<Queued> queued;
  {
    MutexLock lock(mu_);
    gatherLocked();
    queued.swap(queued_);
    running_ = false;
  }
  // Every folder's batches are taken before the first barrier begins, so that one sync of a
  // file system covers the files of all its folders.
  for (Queued& q : queued) q.folder->take();
  SyncedFileSystems synced;
  for (Queued& q : queued) q.folder->makeDurable(synced);
  barrierDone(synced);
  // The lines of these files were logged before they were adopted: they go out first.
  flushLogBatch();
  for (Queued& q : queued) {
    q.folder->handOver();
    if (q.closed) q.folder->afterLast(std::move(q.closed));
  }
}
