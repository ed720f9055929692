#include "draft_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export_folder.h"
#include "fake_fs.h"
#include "folder_helpers.h"
#include "temp_names.h"

namespace {

class DraftFilesTest : public FakeFolderTest {};

// Files prepared without a turn, as the rows of later ranges are.
std::unique_ptr<DraftFile> writeAhead(ExportFolder& f, const std::string& data) {
  std::unique_ptr<DraftFile> a;
  EXPECT_TRUE(f.startFile(OpenTurn(), &a).ok());
  EXPECT_TRUE(a != nullptr);
  if (!a) return a;
  EXPECT_TRUE(a->write(data.data(), data.size()).ok());
  EXPECT_TRUE(a->end().ok());
  return a;
}

std::vector<std::string> temporaries(FakeFileSystem& fake) {
  std::vector<std::string> out;
  for (const auto& [name, data] : fake.files) {
    if (name.rfind(kTempPrefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST_F(DraftFilesTest, AdoptedIsPublishedAfterABarrierLetGoLeavesNothing) {
  std::vector<Unpublished> failed;
  {
    ExportFolder& f = open();
    FolderShared& shared = folderShared();
    auto kept = writeAhead(f, "kept");
    auto dropped = writeAhead(f, "dropped");
    put(shared, f, "b.bin", "in order");
    FolderEntry e;
    f.adopt(std::move(kept), "a.bin", "tag:a", 1, Digest{});
    ASSERT_TRUE(f.lookUp("a.bin", &e).ok());  // under way: counts as there, with its size
    EXPECT_EQ(e.kind, Entry::kFile);
    EXPECT_EQ(e.size, 4u);
    dropped.reset();
    publishAll(f, &failed);
    EXPECT_EQ(f.published(), 2u);
    end();
  }
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(fake.published(),
            (std::map<std::string, std::string>{{"a.bin", "kept"}, {"b.bin", "in order"}}));
  EXPECT_TRUE(temporaries(fake).empty());
  EXPECT_TRUE(fake.misordered.empty()) << fake.misordered[0];
}

// Without a turn a file takes room only while more than half is free, so that the records in
// their turns always find room.
TEST_F(DraftFilesTest, LeavesRoomForTheRecordsInTheirTurns) {
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  size_t limit = f.openLimit();
  std::vector<std::unique_ptr<DraftFile>> held;
  for (std::unique_ptr<DraftFile> a; f.startFile(OpenTurn(), &a).ok() && a;)
    held.push_back(std::move(a));
  EXPECT_EQ(held.size(), limit - limit / 2);
  for (size_t i = 0; i < 3; ++i) put(shared, f, numbered("r", i), "x");
  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(f.published(), 3u);
  std::unique_ptr<DraftFile> more;
  EXPECT_TRUE(f.startFile(OpenTurn(), &more).ok());
  EXPECT_EQ(more, nullptr);
  held.pop_back();
  EXPECT_TRUE(f.startFile(OpenTurn(), &more).ok());
  EXPECT_NE(more, nullptr);
}

// Turns are served in their order, whatever the order the threads ask in: a record that comes
// later never takes the last room before an earlier one.
TEST_F(DraftFilesTest, TurnsAreServedInOrder) {
  fake.limit = 2;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  OpenTurn first = shared.budget.turn(), second = shared.budget.turn(),
           third = shared.budget.turn();
  std::unique_ptr<DraftFile> a, b, c;
  ASSERT_TRUE(f.startFile(std::move(first), &a).ok());
  std::atomic<bool> thirdDone{false};
  std::thread late([&] {
    EXPECT_TRUE(f.startFile(std::move(third), &c).ok());
    thirdDone = true;
  });
  ASSERT_TRUE(shared.budget.waitUntilBlocked(1, std::chrono::seconds(30)));
  EXPECT_FALSE(thirdDone);  // room is free, but the second turn comes first
  ASSERT_TRUE(f.startFile(std::move(second), &b).ok());
  a.reset();  // room for the third
  late.join();
  EXPECT_NE(c, nullptr);
}

// A later turn takes its place at once while a place is left for each turn ahead of it, so that
// the preparing threads need not wake one another in line; once room is short it waits for its
// turn and then for room.
TEST_F(DraftFilesTest, ALaterTurnGoesAheadOnlyWhileRoomIsLeftForTheTurnsBefore) {
  fake.limit = 3;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  OpenTurn turns[4];
  for (OpenTurn& t : turns) t = shared.budget.turn();
  std::unique_ptr<DraftFile> files[4];
  std::atomic<bool> done[4] = {};
  auto start = [&](int i) {
    return std::thread([&, i] {
      EXPECT_TRUE(f.startFile(std::move(turns[i]), &files[i]).ok());
      done[i] = true;
    });
  };
  start(2).join();
  EXPECT_TRUE(done[2]);  // two places are left for the two turns ahead
  std::thread fourth = start(3);
  ASSERT_TRUE(shared.budget.waitUntilBlocked(1, std::chrono::seconds(30)));
  EXPECT_FALSE(done[3]);  // one place is free, and two turns ahead need one each
  start(0).join();
  start(1).join();
  // Its turn has come, and the room is all taken: it waits for room now.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shared.budget.anyWaiting() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(shared.budget.anyWaiting());
  EXPECT_FALSE(done[3]);
  files[2].reset();
  fourth.join();
  EXPECT_NE(files[3], nullptr);
}

TEST_F(DraftFilesTest, SystemOutOfHandlesLowersTheLimit) {
  fake.handleCap = 2;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  auto a = draft(shared, f, "a"), b = draft(shared, f, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::unique_ptr<DraftFile> c;
  std::thread third([&] {
    // Waits for room below the limit it found, which the first file gives back.
    EXPECT_TRUE(f.startFile(shared.budget.turn(), &c).ok());
  });
  ASSERT_TRUE(shared.budget.waitUntilBlocked(1, std::chrono::seconds(30)));
  a.reset();
  third.join();
  EXPECT_NE(c, nullptr);
  EXPECT_LE(f.openLimit(), 2u);
}

// Files prepared ahead get an early barrier once enough of their bytes wait, so that the
// disk writes them while their records wait. A file let go while that barrier runs is closed
// only after it.
// When the system allows fewer files than it said and the files taken out of turn hold all of
// them, a record in its turn gets an error instead of waiting forever for room that only records
// after it could give back; once one of those goes, the next record is written.
TEST_F(DraftFilesTest, ATurnNeverWaitsOnFilesTakenOutOfTurn) {
  fake.limit = 8;
  fake.handleCap = 3;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  std::vector<std::unique_ptr<DraftFile>> later(3);
  for (auto& a : later) {
    ASSERT_TRUE(f.startFile(OpenTurn(), &a).ok());
    ASSERT_NE(a, nullptr);
  }
  std::unique_ptr<DraftFile> mine;
  Status s;
  std::thread t([&] { s = f.startFile(shared.budget.turn(), &mine); });
  t.join();  // returns, whatever it returns
  EXPECT_EQ(s.text(), "Too many open files");
  EXPECT_EQ(mine, nullptr);
  later.pop_back();
  EXPECT_TRUE(f.startFile(shared.budget.turn(), &mine).ok());
  EXPECT_NE(mine, nullptr);
  std::unique_ptr<DraftFile> outOfTurn;  // none once the limit was found lower
  EXPECT_TRUE(f.startFile(OpenTurn(), &outOfTurn).ok());
  EXPECT_EQ(outOfTurn, nullptr);
}

// The same with places taken ahead of an earlier turn: once the limit is found lower, they are
// records after the one waiting, so the limit stays above them. The turn gets an error instead of
// hanging, and the next turn is written once one of them goes.
TEST_F(DraftFilesTest, ATurnNeverWaitsOnFilesTakenAheadOfIt) {
  fake.limit = 8;
  fake.handleCap = 2;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  OpenTurn first = shared.budget.turn();
  std::vector<std::unique_ptr<DraftFile>> ahead(2);
  for (auto& a : ahead) {
    ASSERT_TRUE(f.startFile(shared.budget.turn(), &a).ok());
    ASSERT_NE(a, nullptr);
  }
  std::unique_ptr<DraftFile> mine;
  auto started =
      std::async(std::launch::async, [&] { return f.startFile(std::move(first), &mine); });
  if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the first turn waits for room that only the records after it give back";
    ahead.clear();  // lets it end, so that the test ends
  }
  Status s = started.get();
  ASSERT_FALSE(ahead.empty());
  EXPECT_EQ(s.text(), "Too many open files");
  EXPECT_EQ(mine, nullptr);
  ahead.pop_back();
  EXPECT_TRUE(f.startFile(shared.budget.turn(), &mine).ok());
  EXPECT_NE(mine, nullptr);
}

TEST_F(DraftFilesTest, EarlyBarrierAndFilesLetGoDuringIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, go = false;
  int calls = 0;
  fake.duringBarrier = [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (++calls > 1) return;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::vector<Unpublished> failed;
  {
    ExportFolder& f = open();
    const std::string big(DraftFiles::kEarlySyncBytes / 3 + 1, 'z');
    auto a = writeAhead(f, big), b = writeAhead(f, big), c = writeAhead(f, big);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    a.reset();  // let go while the barrier uses it
    f.adopt(std::move(b), "b.bin", "tag:b", 2, Digest{});
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
    c.reset();
    publishAll(f, &failed);
    end();
  }
  EXPECT_TRUE(failed.empty());
  ASSERT_GE(fake.barriers.size(), 2u);
  EXPECT_EQ(fake.barriers[0], 3u);  // the early one, before any record took its file
  EXPECT_EQ(fake.published(),
            (std::map<std::string, std::string>{
                {"b.bin", std::string(DraftFiles::kEarlySyncBytes / 3 + 1, 'z')}}));
  EXPECT_TRUE(temporaries(fake).empty());
  EXPECT_TRUE(fake.misordered.empty()) << fake.misordered[0];
}

}  // namespace
