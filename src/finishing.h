// The schemas whose records are all decided while their last files are still being made durable
// and published. The next schema goes on meanwhile, so that a schema's last barrier overlaps the
// next one's statements; each schema's last lines (the files that could not be published, its
// end line) keep their place in the log.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "decide.h"
#include "export_folder.h"
#include "log.h"
#include "mutex.h"

// Only the deciding thread calls it.
class FinishingSchemas {
 public:
  // The schemas' last barriers run on `threads`, which it hurries when it waits for one.
  // `openLimit` is the open files' budget of the temporaries (OpenFileBudget): under a low one,
  // fewer schemas finish at once, since each holds its folder open.
  FinishingSchemas(PublishThreads& threads, size_t openLimit)
      : threads_(threads), most_(mostFinishing(openLimit)) {}
  ~FinishingSchemas();  // waits for every schema
  FinishingSchemas(const FinishingSchemas&) = delete;
  FinishingSchemas& operator=(const FinishingSchemas&) = delete;

  // Takes over the `folder` of `schema` and its `decider`, after the last decision. With
  // `endLine` its end line follows its last lines; when `complete`, the temporaries that finished
  // processes left in its folder are removed once it has ended.
  void add(const std::string& schema, std::unique_ptr<ExportFolder> folder,
           std::unique_ptr<RecordDecider> decider, bool complete, bool endLine);

  // Before `schema` begins: waits for a schema of the same folder (names that the file system
  // takes as one), and for the oldest while too many are finishing. The counts of the schemas
  // ended are added to `*counts`.
  void before(const std::string& schema, ExportCounts* counts);

  // Waits for every schema and adds their counts to `*counts`.
  void waitAll(ExportCounts* counts);

  // Ends the oldest schema, as before() does, and adds its counts to `*counts`; false when none
  // is finishing. Its folder is let go of once its names are durable.
  bool endOne(ExportCounts* counts);

  // On the fatal path: waits until every schema has ended, keeping what they hold, which the
  // threads of an abandoned fetch may still use.
  void waitEnded();

  // Tests only: when set, called on the deciding thread just before it waits for a schema to
  // end, so that a test can tell it is blocked.
  std::function<void()> waitHook;

  // Schemas finishing at once: each holds its folder open. Twice as many as one barrier gathers,
  // so that the next ones go on while it runs.
  static constexpr size_t kMost = 2 * PublishThreads::kGatherFolders;
  // The schemas that may finish at once under an open files' budget of `openLimit` temporaries:
  // kMost, and a quarter of the budget below 64. The folders are no temporaries: as many as
  // kMost held open under a limit of 14 open files left a file to be written no room.
  static size_t mostFinishing(size_t openLimit);

 private:
  struct Schema;
  // Waits for the oldest schema, ends it and adds its counts.
  void endOldest(ExportCounts* counts) EXCLUDES(mu_);
  // Whether `s` has ended. (A member of Schema cannot be marked as guarded by mu_: these two are
  // the only places that touch it.)
  bool endedLocked(const Schema& s) const REQUIRES(mu_);
  // On the syncing thread: `s` has ended.
  void setEnded(Schema* s) EXCLUDES(mu_);

  PublishThreads& threads_;
  const size_t most_;
  Mutex mu_;  // guards Schema::ended
  CondVar ended_;
  std::deque<std::shared_ptr<Schema>> schemas_;  // oldest first
};
