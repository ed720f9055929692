// Draft files: files written into temporaries of one folder ahead of their records' decisions, on
// the threads that have their content (RecordPreparer), as a draft that the decision adopts or
// drops: each holds one of the run's open files from its record's turn until
// the decision adopts or drops it, and an early barrier makes the ones that wait durable
// meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "batch_publisher.h"
#include "fs.h"
#include "mutex.h"
#include "open_files.h"
#include "status.h"

class DraftFiles;

// A file written ahead of its record's decision, which then adopts it (DraftFiles::adopt) or
// drops it (by destroying it). It must not outlive its DraftFiles. One thread at a time uses
// it.
class DraftFile {
 public:
  ~DraftFile();  // removes the temporary unless it was adopted
  DraftFile(const DraftFile&) = delete;
  DraftFile& operator=(const DraftFile&) = delete;

  // Appends to the file; an error leaves it fit only to be dropped.
  Status write(const void* data, size_t n);
  // Ends the file and starts its write-back.
  Status end();
  uint64_t bytes() const;

 private:
  friend class DraftFiles;
  DraftFile() = default;
  struct State;
  std::shared_ptr<State> s_;
};

// The draft files of one folder. Any thread may call it.
class DraftFiles {
 public:
  // Creates the temporaries in `folder`, with room from `budget`; asks `publisher` for room when
  // there is none, and runs early barriers on the syncing thread of `threads`. All outlive it.
  DraftFiles(Folder& folder, OpenFileBudget& budget, PublishThreads& threads,
             BatchPublisher& publisher);
  ~DraftFiles();  // waits for an early barrier that may still hold its files
  DraftFiles(const DraftFiles&) = delete;
  DraftFiles& operator=(const DraftFiles&) = delete;

  // A new file, once one of the run's open files is free. With a `turn` of the budget, waits for
  // it in that turn, which is used up; without one, takes it only when more than half are free,
  // and otherwise sets `*file` to null at once. An error when the system cannot create the file.
  Status start(OpenTurn turn, std::unique_ptr<DraftFile>* file);

  // On the deciding thread: the temporary of `file`, ended without error, and the place it
  // holds, both now the caller's to publish; destroying `file` no longer removes anything.
  PendingFile adopt(std::unique_ptr<DraftFile> file);

  // Draft files ended get an early barrier once this many bytes of them wait for one: some
  // disks (virtual ones in particular) write only when flushed, and the barriers of the batches
  // then find little left to do.
  static constexpr size_t kEarlySyncBytes = 8u << 20;

 private:
  friend class DraftFile;
  void ended(const std::shared_ptr<DraftFile::State>& st);
  void earlyBarrier();
  void release(DraftFile::State& st);

  Folder& folder_;
  OpenFileBudget& budget_;
  PublishThreads& threads_;
  BatchPublisher& publisher_;
  // Draft files ended, not yet covered by an early barrier. It also guards the flags of
  // every DraftFile::State of this folder, which the analysis cannot name from there.
  Mutex earlyMu_;
  CondVar earlyDone_;
  std::vector<std::shared_ptr<DraftFile::State>> early_ GUARDED_BY(earlyMu_);
  uint64_t earlyBytes_ GUARDED_BY(earlyMu_) = 0;
  bool earlyQueued_ GUARDED_BY(earlyMu_) = false;  // an early barrier is asked for or running
};
