// What the schemas of a run share, made once per run: the open files the run may hold and every
// thread of the export but the deciding one and the connections' own.
//
// Threads. The deciding thread (the run's own) creates the pipeline, makes each schema's fetch
// and folder with it, and decides every record in order. The pipeline owns:
//   - `fetching`: one fetching thread per connection, reading a schema's ranges, each with the
//     few helpers that share looking up the records it reads without content, and the
//     preparing threads (look-ups, decoding into temporaries), lent to each schema's fetch
//     (OrderedFetch), which waits for their work on it before it is destroyed;
//   - `shared.threads`: the syncing thread (barriers), the publishing thread (names) and the
//     closing thread (published files closed, their room given back, and a folder's end once its
//     last file is done with, so that the syncing thread never waits for one), shared by the
//     folders;
//   - `finishing`: no thread, but the schemas whose last files those threads still publish.
// Outside it: Connections opens the extra connections on a thread of its own, and --list reads
// its cursor with helpers of its own, joined before it returns.
//
// Locks. Every mutex is a Mutex (mutex.h), and Clang's analysis checks the data each guards and
// the functions that need it or must not hold it. The only nestings, each lock taken while the
// one before the arrow is held:
//   OrderedFetch::mu_ -> OpenFileBudget::mu_           (a turn given up: OpenTurn::giveUp)
//   BatchPublisher::mu_ -> PublishThreads::mu_         (a batch sealed is queued)
//   PublishThreads::mu_ -> Worker::mu_                 (the barrier submitted to the syncer)
//   DraftFiles::earlyMu_ -> Worker::mu_             (an early barrier submitted)
//   the log's batch lock -> its output lock            (annotated: ACQUIRED_AFTER)
// Every other lock is a leaf: NamesUnderWay::mu_, FinishingSchemas::mu_, the folders' rename
// lock, and the ones above once reached. The analysis sees no order between members of
// different objects, so these edges are kept by hand: no lock is taken while a later one in
// this list is held, and no callback runs under a lock that is not a leaf (the budget's wait
// hook, a publisher's `done`, the closing of a schema all run without one). A test's wait for
// blocked threads reads counters under the lock instead of calling back.
//
// Destruction, in the reverse order of the members: `finishing` first (it waits for every
// schema's last batch and its lines), then `fetching` (each fetch has already drained its work),
// then `shared`: its publishing threads end before the budget that they give room back to.
// After a database error none of this runs: the run ends the process once the schemas still
// publishing have ended (waitEnded()), since an abandoned fetch's threads may still be running.
#pragma once

#include "export_folder.h"
#include "finishing.h"
#include "fs.h"
#include "ordered_fetch.h"
#include "status.h"

// The deciding thread makes it and uses it; its parts say which thread may call them.
struct Pipeline {
  // Over `fs`; `gatherMs` as for PublishThreads.
  explicit Pipeline(FileSystem& fs, int gatherMs = PublishThreads::kGatherMs)
      : shared(fs, gatherMs) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  FolderShared shared;  // what the folders share
  FetchThreads fetching;
  FinishingSchemas finishing{shared.threads, shared.budget.limit()};
};

// On the deciding thread: decides every record of `fetch` in export order, numbered from 1, and
// sets `*decided` to how many. The lines of the records ready go out together; none waits for a
// record to come. Returns the first error of the fetch.
Status decideInOrder(OrderedFetch& fetch, RecordDecider& decider, int64_t* decided);
