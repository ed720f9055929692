// Durable publishing: whole files are gathered into batches; one barrier makes a batch durable
// (batches sealed while a barrier runs share the next one, as writers share one log sync), and
// only then are its files given their names, never replacing what is there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs.h"
#include "open_files.h"
#include "worker.h"

// A file that could not be published.
struct Unpublished {
  std::string tag;  // the log prefix of its record
  std::string name;
  bool taken = false;  // the name was taken meanwhile; otherwise `reason` tells what failed
  std::string reason;
};

// A whole file waiting for its barrier and its name.
struct PendingFile {
  TempFile temp;
  std::string name, tag;
  uint64_t seq = 0;        // its creation (NamesUnderWay)
  bool outOfTurn = false;  // its place was taken out of turn (OpenFileBudget::tryTake)
};

// The threads that run the barriers and publish, started once per run: one syncing thread, so
// that no two barriers ever run at once, and two publishing threads (a folder's lock takes names
// one at a time: more only spin on it).
class PublishThreads {
 public:
  PublishThreads();
  // Waits for what was submitted, and makes the names of the last folder durable.
  ~PublishThreads();
  Worker& syncer() { return *syncer_; }
  std::vector<std::unique_ptr<Worker>>& publishers() { return publishers_; }

  // On the syncing thread: `folder` is closed and its names must be made durable. That waits
  // for the next barrier, after which it costs next to nothing (the barrier wrote what it
  // would), instead of a journal commit of its own that the next folder's creation would
  // wait for.
  void syncNamesLater(std::shared_ptr<Folder> folder);
  // On the syncing thread, after a barrier.
  void barrierDone();

 private:
  std::unique_ptr<Worker> syncer_;
  std::vector<std::unique_ptr<Worker>> publishers_;
  std::shared_ptr<Folder> namesPending_;  // the syncing thread's own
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
  void add(PendingFile f);
  // Room for open files is wanted: the batch gathered goes unless one is under way already.
  void makeRoom();
  // Hands the batch gathered over and waits until every batch handed over is published.
  void drain();
  // Moves the failures found so far into `failed`.
  void takeFailures(std::vector<Unpublished>* failed);

  uint64_t published() const { return publishedFiles_; }
  uint64_t publishedBytes() const { return publishedBytes_; }

  // The files or bytes at which a batch goes. Each barrier costs a few milliseconds whatever the
  // batch holds, so batches are large; their files stay open until published, so a batch holds
  // at most half the open files allowed.
  static constexpr size_t kBatchFiles = 2048;
  static constexpr size_t kBatchBytes = 16u << 20;

 private:
  struct Batch {
    std::vector<PendingFile> files;
    std::vector<std::string> errors;  // set by its barrier
    size_t bytes = 0;
  };
  static size_t outOfTurn(const Batch& b);
  void sealLocked();
  void makeDurable();
  void publishPart(Batch& batch, size_t first, size_t parts);
  void finishBatch(Batch& batch);

  Folder& folder_;
  PublishThreads& threads_;
  OpenFileBudget& budget_;
  const std::function<void(const PendingFile&)> done_;
  std::mutex mu_;  // guards what follows
  std::condition_variable idle_;
  Batch current_;
  std::vector<std::shared_ptr<Batch>> sealed_;  // waiting for the next barrier
  bool syncQueued_ = false;                     // a barrier is asked for that has not begun
  size_t inFlight_ = 0;                         // batches handed over, not yet published
  std::vector<Unpublished> failures_;
  std::atomic<uint64_t> publishedFiles_{0}, publishedBytes_{0};
};
