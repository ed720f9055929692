// The threads that make batches of files durable and publish them, shared by a run's folders:
// one barrier serves every folder that sealed batches while the last one ran.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "fs.h"
#include "mutex.h"
#include "worker.h"

// The file systems whose barrier in the current round made everything written to them durable
// (Folder::barrier): the syncing thread's own.
using SyncedFileSystems = std::set<uint64_t>;

// What the syncing thread does for a folder queued for a barrier (a BatchPublisher's), on that
// thread, in each round: first `take` of every folder queued, then `makeDurable` of each, then
// `handOver` of each. A folder may be queued more than once in a round. Its owner makes it once
// and keeps it while queued.
struct QueuedFolder {
  // Takes the batches sealed since the last call.
  std::function<void()> take;
  // Makes the files of the batches taken durable, with no barrier of their own when their file
  // system is in `synced`; adds it when its barrier made everything on it durable.
  std::function<void(SyncedFileSystems& synced)> makeDurable;
  // Hands the batches made durable since the last call to the publishing thread.
  std::function<void()> handOver;
  // Once the last batch is handed over: runs the function given once every batch is done with,
  // at once if none is left.
  std::function<void(std::function<void()>)> afterLast;
};

// The threads that run the barriers and publish, started once per run: one syncing thread, so
// that no two barriers ever run at once, one publishing thread (a folder's lock takes names one
// at a time: a second thread only spun on it, taking a core from the threads that prepare
// files), and one that closes the files published and gives their room back, so that the
// publishing thread only gives names. One barrier serves every folder that sealed batches while
// the last one ran, so the schemas that end meanwhile share it.
class PublishThreads {
 public:
  // Waits at most `gatherMs` for more folders to end before a barrier (see gatherLocked).
  explicit PublishThreads(int gatherMs = kGatherMs);
  // Waits for what was submitted, and makes the names of the last folders durable.
  ~PublishThreads();
  Worker& syncer() { return *syncer_; }
  Worker& publisher() { return *publisher_; }
  Worker& closer() { return *closer_; }

  // From a folder's publisher, with its lock held: it has sealed batches, or (with `closed`) it has
  // sealed its last. The syncing thread runs one barrier for the batches of every publisher
  // queued, then hands them to the publishing thread in the order queued; a closing publisher's
  // `closed` runs once all its files are done with: on the closing thread after its last batch,
  // or at once on the syncing thread when none is left. The syncing thread never waits for it, so
  // that the other folders' barriers go on meanwhile.
  void queue(const QueuedFolder* folder, std::function<void()> closed) EXCLUDES(mu_);

  // Any thread, about to wait for what is queued (a folder's files, or room they hold): the
  // syncing thread runs the next barrier without gathering more folders for it.
  void hurry() EXCLUDES(mu_);

  // On the syncing thread: `folder` is closed and its names must be made durable. That waits
  // for the next barrier, after which it costs next to nothing (the barrier wrote what it
  // would), instead of a journal commit of its own that the next folder's creation would
  // wait for.
  void syncNamesLater(std::shared_ptr<Folder> folder);
  // On the syncing thread, after a round's barriers: the names of the folders on a file system
  // in `synced` were made durable by its barrier.
  void barrierDone(const SyncedFileSystems& synced);

  // Tests only: waits until the syncing thread waits for more folders to end with `closing`
  // closing folders queued, for at most `most`; whether it does.
  bool waitUntilGathering(size_t closing, std::chrono::milliseconds most) EXCLUDES(mu_);

  // How long the syncing thread waits for more folders to end before the barrier of folders
  // that have all ended: a few schemas of a few small files each.
  static constexpr int kGatherMs = 20;
  // The folders that have ended that one barrier waits for at most.
  static constexpr size_t kGatherFolders = 8;

 private:
  struct Queued {
    const QueuedFolder* folder;
    std::function<void()> closed;  // set for a closing folder
  };
  void runQueued() EXCLUDES(mu_);
  // Whether every folder queued has sealed its last batch, and fewer than kGatherFolders are.
  bool fewClosingLocked() const REQUIRES(mu_);
  // While only folders that have ended are queued and nobody waits for them, waits up to
  // gatherMs_ for more: schemas that end close together share one barrier, since while one
  // runs, creating the next schema's folder and files stalls.
  void gatherLocked() REQUIRES(mu_);

  const int gatherMs_;
  std::unique_ptr<Worker> syncer_;
  std::unique_ptr<Worker> closer_;
  std::unique_ptr<Worker> publisher_;
  std::vector<std::shared_ptr<Folder>> namesPending_;  // the syncing thread's own
  mutable Mutex mu_;
  CondVar queuedCv_;   // queued, or hurried
  CondVar gathering_;  // the syncing thread waits for more folders (tests)
  std::vector<Queued> queued_ GUARDED_BY(mu_);
  // runQueued() is submitted and has not taken the queue yet.
  bool running_ GUARDED_BY(mu_) = false;
  bool hurry_ GUARDED_BY(mu_) = false;  // someone waits: the next barrier gathers nothing more
  // While the syncing thread waits for more folders: the closing ones queued, plus one.
  size_t gatheringClosing_ GUARDED_BY(mu_) = 0;
};
