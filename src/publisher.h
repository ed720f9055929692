// Durable publishing: whole files are gathered into batches; one barrier makes a batch durable
// (batches sealed while a barrier runs share the next one, as writers share one log sync), and
// only then are its files given their names, never replacing what is there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content_digest.h"
#include "fs.h"
#include "mutex.h"
#include "open_files.h"
#include "worker.h"

class BatchPublisher;

// A file that could not be published.
struct Unpublished {
  std::string tag;  // the log prefix of its record
  std::string name;
  bool taken = false;  // the name was taken meanwhile; otherwise `reason` tells what failed
  std::string reason;
  uint64_t size = 0;  // of the file that was not published
  Digest digest{};    // of its bytes, when the export compares content
};

// A whole file waiting for its barrier and its name.
struct PendingFile {
  TempFile temp;
  std::string name, tag;
  uint64_t seq = 0;  // its creation (NamesUnderWay)
  OpenPlace place;   // in the run's budget of open files
  Digest digest{};   // of its bytes, when the export compares content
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

  // From a BatchPublisher, with its lock held: it has sealed batches, or (with `closed`) it has
  // sealed its last. The syncing thread runs one barrier for the batches of every publisher
  // queued, then hands them to the publishing thread in the order queued; a closing publisher's
  // `closed` runs once all its files are done with: on the closing thread after its last batch,
  // or at once on the syncing thread when none is left. The syncing thread never waits for it, so
  // that the other folders' barriers go on meanwhile.
  void queue(BatchPublisher* publisher, std::function<void()> closed) EXCLUDES(mu_);

  // Any thread, about to wait for what is queued (a folder's files, or room they hold): the
  // syncing thread runs the next barrier without gathering more folders for it.
  void hurry() EXCLUDES(mu_);

  // On the syncing thread: `folder` is closed and its names must be made durable. That waits
  // for the next barrier, after which it costs next to nothing (the barrier wrote what it
  // would), instead of a journal commit of its own that the next folder's creation would
  // wait for.
  void syncNamesLater(std::shared_ptr<Folder> folder);
  // On the syncing thread, after a barrier.
  void barrierDone();

  // Tests only: waits until the syncing thread waits for more folders to end with `closing`
  // closing folders queued, for at most `most`; whether it does.
  bool waitUntilGathering(size_t closing, std::chrono::milliseconds most) EXCLUDES(mu_);

  // How long the syncing thread waits for more folders to end before the barrier of folders
  // that have all ended: a few schemas of a few small files each.
  static constexpr int kGatherMs = 5;
  // The folders that have ended that one barrier waits for at most.
  static constexpr size_t kGatherFolders = 4;

 private:
  struct Queued {
    BatchPublisher* publisher;
    std::function<void()> closed;  // set for a closing publisher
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

// The batches of one folder. add() comes from the deciding thread; the rest from any thread.
class BatchPublisher {
 public:
  // Publishes into `folder` on `threads`. Each file done with (published or not) gives its place
  // back to `budget` and is passed to `done`.
  BatchPublisher(Folder& folder, PublishThreads& threads, OpenFileBudget& budget,
                 std::function<void(const PendingFile&)> done);
  // Waits for the batches handed over; the files of the batch still gathered are dropped.
  ~BatchPublisher();
  BatchPublisher(const BatchPublisher&) = delete;
  BatchPublisher& operator=(const BatchPublisher&) = delete;

  // A whole file joins the batch being gathered, which goes once full.
  void add(PendingFile f) EXCLUDES(mu_);
  // Room for open files is wanted: the batch gathered goes unless one is under way already.
  void makeRoom() EXCLUDES(mu_);
  // Hands the batch gathered over and waits until every batch handed over is published (their
  // places come back to the budget just after).
  void drain() EXCLUDES(mu_);
  // After the last add(): hands the batch gathered over without waiting; `closed` runs once every
  // file is done with (PublishThreads::queue), and the publisher may be destroyed from then on.
  void close(std::function<void()> closed) EXCLUDES(mu_);
  // Moves the failures found so far into `failed`.
  void takeFailures(std::vector<Unpublished>* failed) EXCLUDES(mu_);

  uint64_t published() const { return publishedFiles_; }
  uint64_t publishedBytes() const { return publishedBytes_; }

  // The files or bytes at which a batch goes. Each barrier costs a few milliseconds whatever the
  // batch holds, and writes again the folder's blocks that the batch's names touched, so batches
  // are large (a million small files took 49 s in batches of 8,192, 60 s in batches of 2,048);
  // their files stay open until published, so a batch holds at most half the open files allowed.
  // Room for three (kMaxOpenTemporaries) lets one be gathered while one waits for its barrier
  // and one is published: in batches of 6,144, a million small files took 14.9 s, against
  // 16.1 s in batches of 8,192 with room for two.
  static constexpr size_t kBatchFiles = 6144;
  static constexpr size_t kBatchBytes = 16u << 20;

 private:
  struct Batch {
    std::vector<PendingFile> files;
    std::vector<std::string> errors;  // set by its barrier
    size_t bytes = 0;
  };
  friend class PublishThreads;
  // Gives the places of the files of `b` back to `budget`.
  static void releasePlaces(Batch& b, OpenFileBudget& budget);
  // Seals the batch gathered; with `queue`, queues it for a barrier unless queued already.
  void sealLocked(bool queue = true) REQUIRES(mu_);
  // On the syncing thread: the batches sealed since the last call.
  std::vector<std::shared_ptr<Batch>> takeSealed() EXCLUDES(mu_);
  // On the syncing thread, after their barrier: hands `batches` to the publishing thread.
  void publish(std::vector<std::shared_ptr<Batch>>& batches,
               const std::vector<std::string>& errors);
  // Any thread: waits until every batch handed over is published.
  void waitIdle() EXCLUDES(mu_);
  // On the syncing thread, once the last batch is handed over: runs `closed` once every batch
  // is done with, at once if none is left.
  void whenIdle(std::function<void()> closed) EXCLUDES(mu_);
  // On the publishing thread: gives each file of `batch` its name.
  void publishFiles(Batch& batch) EXCLUDES(mu_);
  // On the closing thread: lets the files of `batch` go.
  void finishBatch(Batch& batch) EXCLUDES(mu_);

  Folder& folder_;
  PublishThreads& threads_;
  OpenFileBudget& budget_;
  const std::function<void(const PendingFile&)> done_;
  Mutex mu_;
  CondVar idle_;
  Batch current_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Batch>> sealed_ GUARDED_BY(mu_);  // waiting for the next barrier
  bool queued_ GUARDED_BY(mu_) = false;                         // in the run's queue for a barrier
  size_t inFlight_ GUARDED_BY(mu_) = 0;           // batches handed over, not yet published
  std::function<void()> closed_ GUARDED_BY(mu_);  // whenIdle()'s, while batches are left
  std::vector<Unpublished> failures_ GUARDED_BY(mu_);
  std::atomic<uint64_t> publishedFiles_{0}, publishedBytes_{0};
};
