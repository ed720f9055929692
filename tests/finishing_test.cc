#include "finishing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_fs.h"
#include "folder_helpers.h"

namespace {

// Holds every barrier until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return open; });
  }
  // Waits at most `limit`; whether it was opened.
  bool waitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, limit, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
};

constexpr std::chrono::seconds kBound(20);  // a hang fails the test after this

// The messages of `log`, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
  return out;
}

// A schema of one record each, "<schema>.bin", handed over as its export hands it over.
void finishSchema(FolderShared& shared, FinishingSchemas& fin, const std::string& schema) {
  auto folder = std::make_unique<ExportFolder>(shared);
  ASSERT_TRUE(folder->open("attachment/" + schema + "/").ok());
  auto decider = std::make_unique<RecordDecider>(*folder, schema, 1, false);
  logf("%s.bin len= 4", {schema});
  put(shared, *folder, schema + ".bin", "data");
  fin.add(schema, std::move(folder), std::move(decider), true, true);
}

}  // namespace

TEST(FinishingSchemasTest, LastLinesKeepTheirPlaceWhileTheNextSchemaGoesOn) {
  FakeFileSystem fake;
  Gate gate;
  fake.duringBarrier = [&] { gate.wait(); };
  fake.takenAtPublish = {"a.bin"};
  FolderShared shared(fake);
  ExportCounts counts;
  testing::internal::CaptureStderr();
  {
    FinishingSchemas fin(shared.threads, shared.budget.limit());
    fin.before("a", &counts);
    logln({"Exporting [a]"});
    finishSchema(shared, fin, "a");
    // Schema a waits in its barrier: b goes on, its lines held behind a's last ones.
    fin.before("b", &counts);
    logln({"Exporting [b]"});
    finishSchema(shared, fin, "b");
    gate.release();
    fin.waitAll(&counts);
  }
  std::vector<std::string> log = messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, (std::vector<std::string>{"Exporting [a]", "a.bin len= 4",
                                           "tag:a.bin already exist with 14 bytes, not 4. "
                                           "skipping.",
                                           "Export attachment [a] terminato", "Exporting [b]",
                                           "b.bin len= 4", "Export attachment [b] terminato"}));
  EXPECT_EQ(counts.written, 1);
  EXPECT_EQ(counts.notExported, 1);
  EXPECT_EQ(fake.published().count("b.bin"), 1u);
  EXPECT_TRUE(fake.misordered.empty());
}

TEST(FinishingSchemasTest, WaitsForTheSameFolderAndForTooManyAtOnce) {
  struct Case {
    std::vector<std::string> finishing;
    std::string next;
    bool waits;
    size_t openLimit = kMaxOpenTemporaries;  // the temporaries' budget
  } cases[] = {
      {{"a"}, "a", true},
      {{"a"}, "b", false},
      {{"a", "b", "c"}, "b", true},
      {{"a", "b", "c"}, "d", false},
      {{}, "next", false},  // one fewer than the most at once
      {{}, "next", true},   // the most at once
      // Under a low open-file limit (7 temporaries of 14 open files) one schema finishes at a
      // time, and two under 8 of 16.
      {{"a"}, "b", true, 7},
      {{"a"}, "b", false, 8},
      {{"a", "b"}, "c", true, 8},
  };
  for (size_t i = 0; i < FinishingSchemas::kMost; ++i) {
    std::string name(1, static_cast<char>('a' + i));
    if (i + 1 < FinishingSchemas::kMost) cases[4].finishing.push_back(name);
    cases[5].finishing.push_back(name);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next + " under " + std::to_string(c.openLimit));
    FakeFileSystem fake;
    fake.limit = c.openLimit;
    Gate gate;
    fake.duringBarrier = [&] { gate.wait(); };
    FolderShared shared(fake);
    ExportCounts counts;
    testing::internal::CaptureStderr();
    FinishingSchemas fin(shared.threads, shared.budget.limit());
    for (const std::string& s : c.finishing) finishSchema(shared, fin, s);
    // The barriers go on once the deciding thread waits for a schema, or once before() has
    // returned: a wait that is not needed returns with nothing ended.
    Gate decided;
    std::atomic<bool> blocked{false};
    fin.waitHook = [&] {
      blocked = true;
      decided.release();
    };
    std::thread opener([&] {
      EXPECT_TRUE(decided.waitFor(kBound));
      gate.release();
    });
    fin.before(c.next, &counts);
    decided.release();
    opener.join();
    EXPECT_EQ(blocked, c.waits);
    EXPECT_EQ(counts.written > 0, c.waits);
    fin.waitAll(&counts);
    EXPECT_EQ(counts.written, static_cast<int64_t>(c.finishing.size()));
    testing::internal::GetCapturedStderr();
  }
}

// Schemas that end close together share one round of barriers: the syncing thread waits for
// more to end until someone waits for them (here the end of the run; no time limit applies).
TEST(FinishingSchemasTest, SchemasThatEndCloseTogetherShareOneRound) {
  // A barrier that syncs the whole file system serves every folder of the round; one that makes
  // only its own files durable runs once a folder.
  struct {
    bool wholeSync;
    std::vector<size_t> publishedAtBarrier;
  } cases[] = {{true, {0}}, {false, {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wholeSync ? "whole syncs" : "syncs of a folder's files");
    FakeFileSystem fake;
    fake.wholeSync = c.wholeSync;
    std::mutex mu;
    std::vector<size_t> publishedAtBarrier;
    fake.duringBarrier = [&] {
      size_t n = fake.published().size();
      std::lock_guard<std::mutex> lock(mu);
      publishedAtBarrier.push_back(n);
    };
    FolderShared shared(fake, 20000);
    ExportCounts counts;
    testing::internal::CaptureStderr();
    auto waited = std::chrono::steady_clock::duration::zero();
    {
      FinishingSchemas fin(shared.threads, shared.budget.limit());
      for (const char* s : {"a", "b", "c"}) {
        fin.before(s, &counts);
        finishSchema(shared, fin, s);
      }
      // The syncing thread waits for more with the three schemas queued.
      EXPECT_TRUE(shared.threads.waitUntilGathering(3, kBound));
      {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(publishedAtBarrier.empty());
      }
      auto start = std::chrono::steady_clock::now();
      fin.waitAll(&counts);
      waited = std::chrono::steady_clock::now() - start;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Every barrier ran before any of the three files was published, and each file was durable
    // when it was.
    EXPECT_EQ(publishedAtBarrier, c.publishedAtBarrier);
    EXPECT_EQ(counts.written, 3);
    EXPECT_TRUE(fake.misordered.empty()) << fake.misordered.front();
  }
}

// The names of the folders that ended are made durable by the next round's barrier when it syncs
// their whole file system; otherwise each folder's names are synced on their own.
TEST(FinishingSchemasTest, ALaterWholeSyncMakesTheNamesOfEndedFoldersDurable) {
  struct {
    bool wholeSync;
    size_t nameSyncs;  // the last folder's, at the end, and the others' unless covered
  } cases[] = {{true, 1}, {false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wholeSync ? "whole syncs" : "syncs of a folder's files");
    FakeFileSystem fake;
    fake.wholeSync = c.wholeSync;
    ExportCounts counts;
    testing::internal::CaptureStderr();
    {
      FolderShared shared(fake);
      FinishingSchemas fin(shared.threads, shared.budget.limit());
      for (const char* s : {"a", "b", "c"}) {
        fin.before(s, &counts);
        finishSchema(shared, fin, s);
      }
      fin.waitAll(&counts);  // their names wait for the next barrier
      EXPECT_EQ(fake.nameSyncs, 0u);
      fin.before("d", &counts);
      finishSchema(shared, fin, "d");
      fin.waitAll(&counts);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts.written, 4);
    EXPECT_EQ(fake.nameSyncs, c.nameSyncs);
    EXPECT_TRUE(fake.misordered.empty()) << fake.misordered.front();
  }
}

// A folder whose last files are still being published holds up no other folder's barrier: the
// syncing thread hands them on and goes on, and the folder ends once its last file is done with.
TEST(FinishingSchemasTest, AFolderStillPublishingHoldsUpNoOtherBarrier) {
  FakeFileSystem fake;
  Gate publishing, mayPublish, secondBarrier;
  fake.duringPublish = [&](const std::string& name) {
    if (name != "a.bin") return;
    publishing.release();
    mayPublish.wait();
  };
  std::atomic<int> barriers{0};
  fake.duringBarrier = [&] {
    if (++barriers == 2) secondBarrier.release();
  };
  FolderShared shared(fake, 0);
  ExportCounts counts;
  testing::internal::CaptureStderr();
  {
    FinishingSchemas fin(shared.threads, shared.budget.limit());
    finishSchema(shared, fin, "a");
    EXPECT_TRUE(publishing.waitFor(kBound));
    finishSchema(shared, fin, "b");
    EXPECT_TRUE(secondBarrier.waitFor(kBound)) << "b's barrier waited for a.bin to be published";
    EXPECT_EQ(fake.published().count("a.bin"), 0u);
    mayPublish.release();
    fin.waitAll(&counts);
  }
  std::vector<std::string> lines = messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(counts.written, 2);
  EXPECT_EQ(fake.published().size(), 2u);
  EXPECT_TRUE(fake.misordered.empty());
  // Each schema's end line after its own file's line, in the order the schemas came.
  EXPECT_EQ(lines, (std::vector<std::string>{"a.bin len= 4", "Export attachment [a] terminato",
                                             "b.bin len= 4", "Export attachment [b] terminato"}));
}

// The schema after them is never kept waiting by that gathering: not when its own batch goes,
// nor when the room it needs for a file is held by the files of the schemas that ended. Nor do
// those wait for more once one barrier has enough of them.
TEST(FinishingSchemasTest, TheNextSchemaIsNotKeptWaiting) {
  struct Case {
    const char* what;
    size_t limit;  // open files allowed; a batch goes at half of it
    std::vector<std::string> ended;
    std::vector<std::string> files;  // put into the next schema
    std::string published;           // by then, while the next schema is still open
  } cases[] = {
      {"its batch goes", 4, {"a"}, {"n0.bin", "n1.bin"}, "n0.bin"},
      {"its file waits for room", 4, {"a", "b", "c", "d"}, {"n0.bin"}, "d.bin"},
      {"enough have ended", kMaxOpenTemporaries, {}, {}, "a.bin"},
  };
  for (size_t i = 0; i < PublishThreads::kGatherFolders; ++i) {
    cases[2].ended.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem fake;
    fake.limit = c.limit;
    FolderShared shared(fake, 20000);
    ExportCounts counts;
    testing::internal::CaptureStderr();
    FinishingSchemas fin(shared.threads, shared.budget.limit());
    for (const std::string& s : c.ended) finishSchema(shared, fin, s);
    auto folder = std::make_unique<ExportFolder>(shared);
    ASSERT_TRUE(folder->open("attachment/next/").ok());
    for (const std::string& name : c.files) put(shared, *folder, name, "x");
    // Well before the gathering's time limit.
    EXPECT_TRUE(fake.waitPublished(c.published, std::chrono::seconds(10)));
    auto decider = std::make_unique<RecordDecider>(*folder, "next", 0, false);
    fin.add("next", std::move(folder), std::move(decider), true, true);
    fin.waitAll(&counts);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.published().size(), c.ended.size() + c.files.size());
  }
}
