// Files written into temporaries of one folder ahead of their records' decisions, on the threads
// that have their content: each holds one of the run's open files from its record's turn until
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

class PreparedFiles;

// A file written ahead of its record's decision, which then adopts it (PreparedFiles::adopt) or
// drops it (by destroying it). It must not outlive its PreparedFiles. One thread at a time uses
// it.
class PreparedFile {
 public:
  ~PreparedFile();  // removes the temporary unless it was adopted
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  // Appends to the file; an error leaves it fit only to be dropped.
  Status write(const void* data, size_t n);
  // Ends the file and starts its write-back.
  Status end();
  uint64_t bytes() const;

 private:
  friend class PreparedFiles;
  PreparedFile() = default;
  struct State;
  std::shared_ptr<State> s_;
};

// The prepared files of one folder. Any thread may call it.
class PreparedFiles {
 public:
  // Creates the temporaries in `folder`, with room from `budget`; asks `publisher` for room when
  // there is none, and runs early barriers on the syncing thread of `threads`. All outlive it.
  PreparedFiles(Folder& folder, OpenFileBudget& budget, PublishThreads& threads,
                BatchPublisher& publisher);
  ~PreparedFiles();  // waits for an early barrier that may still hold its files
  PreparedFiles(const PreparedFiles&) = delete;
  PreparedFiles& operator=(const PreparedFiles&) = delete;

  // A new file, once one of the run's open files is free. With a `turn` of the budget, waits for
  // it in that turn, which is used up; without one, takes it only when more than half are free,
  // and otherwise sets `*file` to null at once. An error when the system cannot create the file.
  Status start(OpenTurn turn, std::unique_ptr<PreparedFile>* file);

  // On the deciding thread: the temporary of `file`, ended without error, and the place it
  // holds, both now the caller's to publish; destroying `file` no longer removes anything.
  PendingFile adopt(std::unique_ptr<PreparedFile> file);

  // Files prepared and ended get an early barrier once this many bytes of them wait for one: some
  // disks (virtual ones in particular) write only when flushed, and the barriers of the batches
  // then find little left to do.
  static constexpr size_t kEarlySyncBytes = 8u << 20;

 private:
  friend class PreparedFile;
  void ended(const std::shared_ptr<PreparedFile::State>& st);
  void earlyBarrier();
  void release(PreparedFile::State& st);

  Folder& folder_;
  OpenFileBudget& budget_;
  PublishThreads& threads_;
  BatchPublisher& publisher_;
  // Files prepared and ended, not yet covered by an early barrier. It also guards the flags of
  // every PreparedFile::State of this folder, which the analysis cannot name from there.
  Mutex earlyMu_;
  CondVar earlyDone_;
  std::vector<std::shared_ptr<PreparedFile::State>> early_ GUARDED_BY(earlyMu_);
  uint64_t earlyBytes_ GUARDED_BY(earlyMu_) = 0;
  bool earlyQueued_ GUARDED_BY(earlyMu_) = false;  // an early barrier is asked for or running
};
