// OrderedFetch against a fake record source: the export order across ranges and readers, rows
// that come one at a time to sleeping threads, errors in a range, a stop, rows turned down, the
// turns for open files in export order, and the limit of open files lowered while several
// ranges come.
#include "ordered_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "batch_publisher.h"
#include "draft_files.h"
#include "fake_fs.h"
#include "open_files.h"

namespace {

// The name of row `i` of range `range`: "r<range>-<i>".
std::string name(size_t range, size_t i) {
  std::string n = "r";
  n.append(std::to_string(range)).append("-").append(std::to_string(i));
  return n;
}

// Ranges of records named "r<range>-<n>", each with `bytes` of content; a range can fail after
// some of its rows, and a reader can be held before each row.
class FakeSource : public RecordSource {
 public:
  FakeSource(size_t readers, std::vector<size_t> rowsPerRange, size_t bytes = 10)
      : readers_(readers), rows_(std::move(rowsPerRange)), bytes_(bytes) {}

  size_t readers() const override { return readers_; }
  size_t ranges() const override { return rows_.size(); }
  Status read(size_t, size_t range, const std::function<bool(WorkItem&)>&,
              const std::function<bool(std::shared_ptr<WorkItem>)>& emit,
              std::vector<std::unique_ptr<Worker>>&) override {
    for (size_t i = 0; i < rows_[range]; ++i) {
      if (failAt.count(range) && failAt[range] == i) return Status::Error("stream broke");
      auto row = std::make_shared<WorkItem>();
      row->record.idBytes = name(range, i);
      row->record.id = NullText{row->record.idBytes, true};
      row->record.contentBytes = std::string(bytes_, 'A');
      row->record.content = NullText{row->record.contentBytes, true};
      row->record.hasContent = true;
      ++emitted;
      if (!emit(std::move(row))) return Status();
      if (afterEachRow) {
        if (!emit(nullptr)) return Status();  // handed on now, as before a wait for the server
        afterEachRow();
      }
    }
    return Status();
  }
  void cancel() override { cancelled = true; }

  std::map<size_t, size_t> failAt;     // range: the row before which it fails
  std::function<void()> afterEachRow;  // if set, each row is handed on alone, then this runs
  std::atomic<size_t> emitted{0};
  std::atomic<bool> cancelled{false};

 private:
  const size_t readers_;
  const std::vector<size_t> rows_;
  const size_t bytes_;
};

std::vector<std::string> expected(const std::vector<size_t>& rowsPerRange) {
  std::vector<std::string> out;
  for (size_t r = 0; r < rowsPerRange.size(); ++r) {
    for (size_t i = 0; i < rowsPerRange[r]; ++i) {
      out.push_back(name(r, i));
    }
  }
  return out;
}

// Takes every row, in bounded time: a fetch that hangs fails the test instead.
Status drain(OrderedFetch& fetch, std::vector<std::string>* ids) {
  auto done = std::async(std::launch::async, [&] {
    for (;;) {
      std::shared_ptr<WorkItem> row;
      Status s = fetch.next(&row);
      if (!s.ok() || !row) return s;
      ids->push_back(std::string(row->record.id.value));
    }
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch hangs";
    fetch.abandon();  // lets next() return
  }
  return done.get();
}

class OrderedFetchTest : public ::testing::Test {
 protected:
  // What prepare() does with a turn it is given: uses it (here, gives it up).
  void consume(WorkItem& row) { row.turn.giveUp(); }

  FetchThreads threads;
  OpenFileBudget budget{64};
  std::function<bool(WorkItem&)> inspect = [](WorkItem&) { return false; };
};

TEST_F(OrderedFetchTest, ExportOrderAcrossRangesAndReaders) {
  struct {
    size_t readers;
    std::vector<size_t> rows;
    size_t bufferBytes;
  } cases[] = {
      {1, {50}, 1 << 20},
      {2, {30, 0, 40, 1}, 1 << 20},
      {4, {100, 100, 100, 100}, 1 << 20},
      {3, {200, 5, 200}, 5000},  // little room: ranges wait for the ones before them
  };
  for (const auto& c : cases) {
    FakeSource source(c.readers, c.rows);
    std::atomic<size_t> prepared{0};
    OrderedFetch fetch(threads, budget, source, 100, c.bufferBytes, inspect,
                       [&](WorkItem& row, const std::function<void()>&) {
                         consume(row);
                         ++prepared;
                         return true;
                       });
    std::vector<std::string> ids;
    EXPECT_TRUE(drain(fetch, &ids).ok());
    EXPECT_EQ(ids, expected(c.rows)) << c.readers << " readers";
    EXPECT_EQ(prepared.load(), ids.size());
  }
}

// Rows of a later range wait in bounded memory for the ranges before them.
TEST_F(OrderedFetchTest, LaterRangesWaitInBoundedMemory) {
  const size_t bufferBytes = 64 << 10, rowBytes = 1000;
  FakeSource source(3, {10, 500, 500}, rowBytes);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The first row of the first range is held: every later row waits behind it.
  OrderedFetch fetch(threads, budget, source, 1000, bufferBytes, inspect,
                     [&](WorkItem& row, const std::function<void()>&) {
                       consume(row);
                       if (row.record.id.value == "r0-0") {
                         std::unique_lock<std::mutex> lock(mu);
                         cv.wait(lock, [&] { return go; });
                       }
                       return true;
                     });
  // Both later ranges' readers wait for room.
  ASSERT_TRUE(fetch.waitUntilReadersBlocked(2, std::chrono::seconds(30)));
  // A row weighs its content and what a record with content costs: a later range holds about
  // bufferBytes, and the later ranges four times that in all; each reader that waits for room
  // holds the few rows it read to hand on at once.
  const size_t weight = rowBytes + kRecordOverhead + kContentOverhead;
  EXPECT_LE(source.emitted.load(),
            10 + 2 * (bufferBytes / weight + 1) + 2 * OrderedFetch::kHandedOnAtOnce);
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  std::vector<std::string> ids;
  EXPECT_TRUE(drain(fetch, &ids).ok());
  EXPECT_EQ(ids, expected({10, 500, 500}));
}

// Rows that come one at a time, each after the threads that prepare rows have prepared every row
// before it and gone to sleep, are each prepared: a reader that wakes none of them, or a thread
// woken that is still counted as on its way (so that no other is woken), leaves the row to wait,
// and the next one never comes.
TEST_F(OrderedFetchTest, RowsThatComeOneByOneToSleepingThreadsAreEachPrepared) {
  for (size_t readers : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(readers) + " readers");
    const std::vector<size_t> rows = {100, 100, 100, 100};
    FakeSource source(readers, rows);
    std::mutex mu;
    std::condition_variable cv;
    size_t prepared = 0;
    bool stuck = false;
    source.afterEachRow = [&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!stuck && !cv.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return prepared == source.emitted.load(); })) {
        stuck = true;  // the readers go on, and the test ends
      }
    };
    // Expecting many rows, as many threads prepare as the fetch ever starts.
    OrderedFetch fetch(threads, budget, source, 100000, 1 << 20, inspect,
                       [&](WorkItem& row, const std::function<void()>&) {
                         consume(row);
                         std::lock_guard<std::mutex> lock(mu);
                         ++prepared;
                         cv.notify_all();
                         return true;
                       });
    std::vector<std::string> ids;
    EXPECT_TRUE(drain(fetch, &ids).ok());
    EXPECT_EQ(ids, expected(rows));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(stuck) << "a row waited 5 s with every preparing thread asleep";
  }
}

TEST_F(OrderedFetchTest, AnErrorInARangeEndsTheStreamInOrder) {
  for (size_t readers : {1, 3}) {
    FakeSource source(readers, {20, 20, 20});
    source.failAt[1] = 7;
    OrderedFetch fetch(threads, budget, source, 60, 1 << 20, inspect,
                       [&](WorkItem& row, const std::function<void()>&) {
                         consume(row);
                         return true;
                       });
    std::vector<std::string> ids;
    Status s = drain(fetch, &ids);
    // The stream ends with the error, after a part of the export order: never a row out of
    // order, none from beyond the error.
    EXPECT_EQ(s.text(), "stream broke");
    std::vector<std::string> want = expected({20, 7});
    ASSERT_LE(ids.size(), want.size()) << readers << " readers";
    EXPECT_EQ(ids, std::vector<std::string>(want.begin(), want.begin() + ids.size()));
  }
}

// Destroying the fetch while readers wait for room and rows are being prepared returns, cancels
// what is still read, and gives up every turn it handed out: the budget serves the next schema.
TEST_F(OrderedFetchTest, AStopEndsEveryThreadAndGivesTurnsBack) {
  FakeSource source(2, {300, 300, 300}, 4000);
  std::atomic<int> started{0};
  {
    OrderedFetch fetch(threads, budget, source, 900, 16 << 10, inspect,
                       [&](WorkItem& row, const std::function<void()>&) {
                         consume(row);
                         ++started;
                         return true;
                       });
    std::shared_ptr<WorkItem> row;
    ASSERT_TRUE(fetch.next(&row).ok());
    ASSERT_NE(row, nullptr);
  }
  EXPECT_TRUE(source.cancelled.load());
  // A turn taken now is served at once only if every turn before it was used or given up.
  auto took = std::async(std::launch::async, [&] { budget.take(budget.turn(), [] {}); });
  if (took.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a turn handed out by the fetch was never given up";
    std::abort();  // nothing can give those turns up now: the test would hang
  }
  took.get();
}

// A row of a later range that is turned down while its range's turn comes keeps its place in
// the export order: its turn for an open file comes before those of the rows after it. (It used
// to get a new turn behind rows of its range that were given theirs meanwhile; with the open
// files all taken, those held the last places that only its own decision could free.) The rows
// taken with it by its preparing thread keep theirs too.
TEST_F(OrderedFetchTest, TurnsFollowTheExportOrderWhenRowsAreTurnedDown) {
  FakeSource source(2, {40, 40});
  std::mutex mu;
  std::condition_variable cv;
  bool firstLaterStarted = false, laterPreparedInTurn = false;
  std::map<std::string, uint64_t> turns;
  OrderedFetch fetch(threads, budget, source, 80, 1 << 20, inspect,
                     [&](WorkItem& row, const std::function<void()>&) {
                       std::unique_lock<std::mutex> lock(mu);
                       std::string id(row.record.id.value);
                       if (!row.turn) {  // out of turn: no room for it
                         if (id == "r1-0" && !firstLaterStarted) {
                           // Held until a row after it has been prepared in its turn (not one
                           // that its thread took with it).
                           firstLaterStarted = true;
                           cv.notify_all();
                           cv.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return laterPreparedInTurn; });
                         }
                         return false;
                       }
                       turns[id] = row.turn.number();
                       consume(row);
                       if (id.rfind("r1-", 0) == 0 && id != "r1-0") laterPreparedInTurn = true;
                       cv.notify_all();
                       return true;
                     });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return firstLaterStarted; }));
  }
  std::vector<std::string> ids;
  EXPECT_TRUE(drain(fetch, &ids).ok());
  EXPECT_EQ(ids, expected({40, 40}));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_TRUE(laterPreparedInTurn);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_LT(turns[ids[i - 1]], turns[ids[i]]) << ids[i - 1] << " and " << ids[i];
  }
}

// The system refuses an open file below the limit it gave while several ranges come at once: the
// limit is lowered, and every row still comes in export order, each one's file written or
// refused. The rows hold their files until they are taken in order, as records hold theirs
// until their decisions, so a turn that waited for room that only later rows held would hang.
// Each case runs many times, since such a hang came only under some schedules.
TEST_F(OrderedFetchTest, ARefusedOpenLowersTheLimitWhileSeveralRangesCome) {
  struct Case {
    size_t readers, limit, handleCap;
  } cases[] = {{2, 4, 2}, {3, 16, 9}, {4, 8, 3}, {4, 6, 4}};
  const std::vector<size_t> rows = {25, 25, 25, 25};
  for (const Case& c : cases) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(std::to_string(c.readers) + " readers, limit " + std::to_string(c.limit) +
                   ", the system allows " + std::to_string(c.handleCap));
      FakeFileSystem fake;
      fake.handleCap = c.handleCap;
      std::unique_ptr<Folder> folder;
      bool outOfHandles;
      ASSERT_TRUE(fake.openFolder("attachment/s/", &folder, &outOfHandles).ok());
      OpenFileBudget room(c.limit);
      PublishThreads publishing(0);
      BatchPublisher publisher(fake, *folder, publishing, room, [](const PendingFile&) {});
      DraftFiles files(*folder, room, publishing, publisher);
      FakeSource source(c.readers, rows);
      std::atomic<int> refused{0};
      std::vector<std::string> ids;
      {
        OrderedFetch fetch(threads, room, source, 100, 1 << 20, inspect,
                           [&](WorkItem& row, const std::function<void()>& handOn) {
                             handOn();  // the rows prepared before are decided meanwhile
                             Status s = files.start(std::move(row.turn), &row.decoded.file);
                             if (s.ok() && !row.decoded.file) return false;  // no room out of turn
                             if (!s.ok()) ++refused;
                             EXPECT_TRUE(s.ok() || s.text() == "Too many open files") << s.text();
                             return true;
                           });
        auto taken = std::async(std::launch::async, [&] {
          for (;;) {
            std::shared_ptr<WorkItem> row;  // its file goes when the row does
            Status s = fetch.next(&row);
            if (!s.ok() || !row) return s;
            ids.push_back(std::string(row->record.id.value));
          }
        });
        if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
          // Its threads wait for room that never comes: nothing else can end.
          std::printf("the fetch hangs with %zu readers, limit %zu, %zu allowed\n", c.readers,
                      c.limit, c.handleCap);
          std::fflush(stdout);
          std::_Exit(1);
        }
        EXPECT_TRUE(taken.get().ok());
      }
      // The limit itself may end above what the system allows: it is lowered to what was open
      // at the last refusal, places taken for files not yet opened included, and a later
      // refusal lowers it again. What counts is that every row still comes, in order.
      EXPECT_EQ(ids, expected(rows));
      EXPECT_EQ(room.open(), 0u);
      EXPECT_LT(refused, 100) << "not one file was written";
    }
  }
}

}  // namespace
