// The rows of one schema in export order: over one connection, or in ranges of the export order
// (split_ranges.h) that several connections sharing one snapshot fetch at once, handed on in
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <vector>

#include "fetch_threads.h"
#include "mutex.h"
#include "open_files.h"
#include "record_source.h"
#include "status.h"
#include "work_item.h"

class OrderedFetch {
 public:
  // Prepares a row (see the constructor). A preparing thread prepares a few rows in turn before
  // it hands them on together: `handOn` hands on those it prepared so far, and must be called
  // before the row may wait for others to be decided (for an open file). A turn that it does not
  // use is left in the row, and given up when the row is handed on.
  using Prepare = std::function<bool(WorkItem&, const std::function<void()>& handOn)>;

  // Rows a reader hands on at once, and before it wakes the threads that wait for them. With 16,
  // the reader of 1,000,000 small records with their content slept on the lock the preparing
  // threads share 3,000 times, and --verify took 1.15 of the time.
  static constexpr size_t kHandedOnAtOnce = 64;

  // Starts fetching the records of `source`, on the run's `threads`: each reader takes the next
  // range not yet taken and reads it, giving each record to `inspect` on that reader's thread. Each
  // row fetched with content is given to `prepare` on a preparing thread (one without has nothing
  // to prepare), so that the connection goes on receiving meanwhile, and is handed on once
  // prepared. The rows of the range being handed on are prepared first, in order, each with its
  // turn of `budget`; those of later ranges have none, and `prepare` may turn one down (false)
  // until there is room or its range's turn comes. At most about `bufferBytes` of rows wait per
  // range, and four times that in all beyond the range being handed on, and each reader holds
  // the few rows it hands on at once (kHandedOnAtOnce, or 256 KiB and one row). `records`, the rows
  // expected, sets how many threads prepare. With one reader, `afterRead` (if set) runs on its
  // thread once every range is read, when the reader is free: not after an error or a stop.
  // `source` outlives the fetch.
  OrderedFetch(FetchThreads& threads, OpenFileBudget& budget, RecordSource& source,
               uint64_t records, size_t bufferBytes, std::function<bool(WorkItem&)> inspect,
               Prepare prepare, std::function<void()> afterRead = nullptr);
  // Cancels what is still running and waits for the threads' work on it to end.
  ~OrderedFetch();
  OrderedFetch(const OrderedFetch&) = delete;
  OrderedFetch& operator=(const OrderedFetch&) = delete;

  // On the deciding thread: `records` rows are expected, as the constructor's argument says,
  // once the count that was not known then is.
  void expect(uint64_t records);

  // On the deciding thread: the next row in export order; null at the end of the last range.
  // The first error of any connection ends the stream.
  Status next(std::shared_ptr<WorkItem>* row);
  // On the deciding thread: `row`, which next() gave, is decided. Unless it holds a file or a
  // turn, it is freed on the thread that read it, once that thread hands on its next rows (see
  // Record::Spent).
  void done(std::shared_ptr<WorkItem> row);
  // Whether next() would return at once.
  bool ready();

  // Before a fatal stop: cancels what is still running and lets the threads end on their own,
  // so that a connection that hangs cannot hold the process. The object must then never be
  // destroyed.
  void abandon();

  // Tests only: waits until at least `n` readers wait for room for their rows, for at most
  // `most`; whether they do.
  bool waitUntilReadersBlocked(size_t n, std::chrono::milliseconds most);

 private:
  struct Waiting {
    std::shared_ptr<WorkItem> row;
    size_t range = 0;
    uint64_t seq = 0;   // its place in its range
    size_t weight = 0;  // counted in its range's bytes
    bool ready = false;
    bool turnedDown = false;  // prepare() had no room for it
    // Its turn for an open file, given in export order once its range is handed on; it moves to
    // the row when the row is prepared in turn, and is given up when the row was prepared
    // out of turn meanwhile.
    OpenTurn turn;
  };
  struct Range {
    explicit Range(std::pmr::memory_resource* blocks) : rows(blocks), toPrepare(blocks) {}
    std::pmr::deque<Waiting> rows;        // elements stay in place while others come and go
    std::pmr::deque<Waiting*> toPrepare;  // in order
    size_t bytes = 0;
    uint64_t pushed = 0;
    size_t reader = 0;
    bool done = false;
  };
  // Gives the rows of the range being handed on that are not prepared their turns, in order.
  void giveTurnsLocked() REQUIRES(mu_);
  void fetch(size_t reader) EXCLUDES(mu_);
  // The reading of fetch(), which then frees what is left for the reader.
  void readRanges(size_t reader) EXCLUDES(mu_);
  // On a reader's thread: hands on `row` of range `r` once there is room for it, running
  // `beforeWait` before it waits for room; false when the fetch stops. Sets `*isReady` to whether
  // the row has nothing to prepare.
  bool pushLocked(size_t r, std::shared_ptr<WorkItem> row, const std::function<void()>& beforeWait,
                  bool* isReady) REQUIRES(mu_);
  // A preparing thread's work, woken by `wake` when it waits for rows.
  void prepareRows(CondVar& wake) EXCLUDES(mu_);
  // Whom a preparing thread wakes, once it lets the lock go, for the rows it handed on.
  struct Wakes {
    bool freed = false;           // room for a reader
    bool front = false;           // the next row for the deciding thread
    CondVar* preparer = nullptr;  // another preparing thread, for the rows left
  };
  // Takes a few rows to prepare into `batch`, of one range: the range being handed on first, in
  // order, each with its turn for an open file; then the first rows of a later range, unless its
  // first was turned down and it is not time to retry. False when there is none.
  bool pickLocked(bool retry, std::vector<Waiting*>* batch) REQUIRES(mu_);
  // Hands on `done`, rows prepared (each with its weight now), and empties it; the turns they
  // did not use go to `unused`.
  void handOnLocked(std::vector<std::pair<Waiting*, size_t>>& done, Wakes* wakes,
                    std::vector<OpenTurn>* unused) REQUIRES(mu_);
  // Lets the lock go, then wakes whom `wakes` names and gives up `unused`.
  void releaseAndWake(Wakes* wakes, std::vector<OpenTurn>* unused) RELEASE(mu_);
  // Puts `w`, picked and not prepared, back among the rows to prepare, in its place.
  void putBackLocked(Waiting* w, bool turnedDown) REQUIRES(mu_);
  // What a reader frees: what the prepared rows of its ranges let go of (Record::Spent), and its
  // rows that were decided.
  struct Spent {
    std::vector<Record::Spent> records;
    std::vector<std::shared_ptr<WorkItem>> rows;
  };
  Spent takeSpentLocked(size_t reader) REQUIRES(mu_);
  // On the deciding thread: hands the rows decided to their readers, but those of readers that
  // ended, which go to `ended` to be freed here.
  void giveBackDecidedLocked(std::vector<std::shared_ptr<WorkItem>>* ended) REQUIRES(mu_);
  // An idle preparing thread to wake for rows to prepare, no longer idle from now on; null when
  // none is idle, or one woken is still on its way (each one woken wakes the next while rows
  // are left). Each waits on a condition variable of its own: on one they shared, a wake made
  // the waking thread wait until the thread woken before had run (glibc's), 50-250 us a wake in
  // the reader's path, a fifth of a rerun of small files with a tenth missing.
  CondVar* preparerToWakeLocked() REQUIRES(mu_);
  // Wakes every idle preparing thread: rows of a new range to prepare, or the stop.
  void wakeAllPreparersLocked() REQUIRES(mu_);
  // A later range's next row to prepare was turned down.
  bool turnedDownLocked() const REQUIRES(mu_);
  void fail(const Status& s) EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);

  FetchThreads& threads_;
  OpenFileBudget& budget_;
  RecordSource& source_;
  const size_t readers_;
  const size_t bufferBytes_;
  const std::function<bool(WorkItem&)> inspect_;
  const Prepare prepare_;
  const std::function<void()> afterRead_;
  // Rows per preparing thread: a schema of fewer rows has fewer threads.
  static constexpr uint64_t kRowsPerPreparer = 64;
  size_t preparers_ = 0;
  Mutex mu_;
  CondVar room_;           // room in a range, or the stop
  CondVar ready_;          // the next row, the end, an error or the stop
  CondVar readerBlocked_;  // a reader waits for room (tests)
  // The blocks of the ranges' queues, which are used only under mu_, kept for reuse: a block
  // that a reader's push made and the deciding thread's pop freed went back to the reader's heap
  // arena, taking its lock from under the reader's allocations, every few rows.
  std::pmr::unsynchronized_pool_resource queueBlocks_ GUARDED_BY(mu_);
  std::deque<Range> ranges_ GUARDED_BY(mu_);  // which stay in place
  std::vector<Spent> spent_ GUARDED_BY(mu_);  // per reader
  std::vector<bool> readerEnded_ GUARDED_BY(mu_);
  size_t later_ GUARDED_BY(mu_) = 0;    // bytes waiting in the ranges after the current one
  size_t taken_ GUARDED_BY(mu_) = 0;    // ranges taken by a connection
  size_t current_ GUARDED_BY(mu_) = 0;  // the range being handed on
  size_t readersBlocked_ GUARDED_BY(mu_) = 0;
  // One for each preparing thread, made on the deciding thread before the thread starts.
  std::deque<CondVar> preparerWakes_;
  std::vector<CondVar*> idle_ GUARDED_BY(mu_);  // of the preparing threads waiting for rows
  size_t preparersWaking_ GUARDED_BY(mu_) = 0;  // woken and not yet running
  size_t unpicked_ GUARDED_BY(mu_) = 0;         // rows to prepare that no thread has taken yet
  bool stop_ GUARDED_BY(mu_) = false;
  Status error_ GUARDED_BY(mu_);
  // Rows ready taken out together, so that the deciding thread takes the lock once for many;
  // its own.
  std::deque<std::shared_ptr<WorkItem>> readyTaken_;
  // Rows decided, to be given back to their readers when the deciding thread next takes the
  // lock; its own.
  std::vector<std::shared_ptr<WorkItem>> decided_;
};
