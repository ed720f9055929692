// Durable publishing: whole files are gathered into batches; one barrier makes a batch durable
// (batches sealed while a barrier runs share the next one, as writers share one log sync), and
// only then are its files given their names, never replacing what is there.
#pragma once

#include <atomic>
#include <chrono>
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
#include "publish_threads.h"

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
  uint64_t seq = 0;     // its creation (NamesUnderWay)
  uint64_t record = 0;  // its record's place in the export order, from 1
  OpenPlace place;      // in the run's budget of open files
  Digest digest{};      // of its bytes, when the export compares content
};

// The batches of one folder. add() comes from the deciding thread; the rest from any thread.
class BatchPublisher {
 public:
  // Publishes into `folder` on `threads`, with the time from `fs`. Each file done with (published
  // or not) gives its place back to `budget` and is passed to `done`.
  BatchPublisher(FileSystem& fs, Folder& folder, PublishThreads& threads, OpenFileBudget& budget,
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
  // Any thread: the files of the batch being gathered, not yet sealed.
  size_t gathered() EXCLUDES(mu_);

  // The files or bytes at which a batch goes. Each barrier costs a few milliseconds whatever the
  // batch holds, and writes again the folder's blocks that the batch's names touched, so batches
  // are large (a million small files took 49 s in batches of 8,192, 60 s in batches of 2,048);
  // their files stay open until published, so a batch holds at most half the open files allowed.
  // Room for three (kMaxOpenTemporaries) lets one be gathered while one waits for its barrier
  // and one is published: in batches of 6,144, a million small files took 14.9 s, against
  // 16.1 s in batches of 8,192 with room for two.
  static constexpr size_t kBatchFiles = 6144;
  static constexpr size_t kBatchBytes = 16u << 20;
  // A batch goes too once it has gathered this long while no batch is under way, if it holds
  // less than half of what it may and fewer than half of the records since its first gave it a
  // file: its files come among records that need none (a rerun with some missing), and the
  // barrier and the names of all of them waited for the end of the run, after the reading,
  // instead of overlapping it (a rerun of 50,000 small files with a tenth missing took 0.89 of
  // the time). About what one barrier takes on a journaled disk: the last batch, whose barrier
  // and names follow the reading, is small (a rerun of 100,000 small files with a tenth missing
  // took 0.87 of the time it took with 200 ms). A first run, where every record gives a file,
  // keeps its batches whole: without the condition on records, a first run of a million small
  // files made 362 barriers instead of 181.
  static constexpr std::chrono::milliseconds kBatchAge{50};

 private:
  struct Batch {
    std::vector<PendingFile> files;
    std::vector<std::string> errors;  // set by its barrier
    size_t bytes = 0;
    std::chrono::steady_clock::time_point begun;  // when its first file came
    uint64_t firstRecord = 0;                     // the record of its first file
  };
  // Gives the places of the files of `b` back to `budget`.
  static void releasePlaces(Batch& b, OpenFileBudget& budget);
  // Seals the batch gathered; with `queue`, queues it for a barrier unless queued already.
  void sealLocked(bool queue = true) REQUIRES(mu_);
  // On the syncing thread, as its QueuedFolder.
  void take() EXCLUDES(mu_);
  void barrier(SyncedFileSystems& synced);
  void publish();
  void whenIdle(std::function<void()> closed) EXCLUDES(mu_);
  // Any thread: waits until every batch handed over is published.
  void waitIdle() EXCLUDES(mu_);
  // On the publishing thread: gives each file of `batch` its name.
  void publishFiles(Batch& batch) EXCLUDES(mu_);
  // On the closing thread: lets the files of `batch` go.
  void finishBatch(Batch& batch) EXCLUDES(mu_);

  FileSystem& fs_;
  Folder& folder_;
  PublishThreads& threads_;
  OpenFileBudget& budget_;
  const std::function<void(const PendingFile&)> done_;
  const QueuedFolder queuedAs_;  // what the syncing thread does for it
  // The syncing thread's own: the batches taken for the round's barrier, and those made durable
  // (each with its files' errors), not yet handed to the publishing thread.
  std::vector<std::shared_ptr<Batch>> taken_, synced_;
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
