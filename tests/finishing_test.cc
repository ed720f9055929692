#include "finishing.h"

#include <gtest/gtest.h>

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
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
};

// The messages of `log`, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
  return out;
}

// A schema of one record each, "<schema>.bin", handed over as its export hands it over.
void finishSchema(RunPipeline& run, FinishingSchemas& fin, const std::string& schema) {
  auto folder = std::make_unique<ExportFolder>(run);
  ASSERT_TRUE(folder->open("attachment/" + schema + "/").ok());
  auto decider = std::make_unique<RecordDecider>(*folder, schema, 1, false);
  logf("%s.bin len= 4", {schema});
  put(run, *folder, schema + ".bin", "data");
  fin.add(schema, std::move(folder), std::move(decider), true, true);
}

}  // namespace

TEST(FinishingSchemasTest, LastLinesKeepTheirPlaceWhileTheNextSchemaGoesOn) {
  FakeFileSystem fake;
  Gate gate;
  fake.duringBarrier = [&] { gate.wait(); };
  fake.takenAtPublish = {"a.bin"};
  RunPipeline run(fake);
  ExportCounts counts;
  testing::internal::CaptureStderr();
  {
    FinishingSchemas fin;
    fin.before("a", &counts);
    logln({"Exporting [a]"});
    finishSchema(run, fin, "a");
    // Schema a waits in its barrier: b goes on, its lines held behind a's last ones.
    fin.before("b", &counts);
    logln({"Exporting [b]"});
    finishSchema(run, fin, "b");
    gate.release();
    fin.waitAll(&counts);
  }
  std::vector<std::string> log = messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(log, (std::vector<std::string>{"Exporting [a]", "a.bin len= 4",
                                           "tag:a.bin already exist. skipping.",
                                           "Export attachment [a] terminato", "Exporting [b]",
                                           "b.bin len= 4", "Export attachment [b] terminato"}));
  EXPECT_EQ(counts.written, 1);
  EXPECT_EQ(counts.existing, 1);
  EXPECT_EQ(fake.published().count("b.bin"), 1u);
  EXPECT_TRUE(fake.misordered.empty());
}

TEST(FinishingSchemasTest, WaitsForTheSameFolderAndForTooManyAtOnce) {
  struct Case {
    std::vector<std::string> finishing;
    std::string next;
    bool waits;
  } cases[] = {
      {{"a"}, "a", true},
      {{"a"}, "b", false},
      {{"a", "b", "c"}, "b", true},
      {{"a", "b", "c"}, "d", false},
      {{"a", "b", "c", "d"}, "e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    FakeFileSystem fake;
    Gate gate;
    fake.duringBarrier = [&] { gate.wait(); };
    RunPipeline run(fake);
    ExportCounts counts;
    testing::internal::CaptureStderr();
    FinishingSchemas fin;
    for (const std::string& s : c.finishing) finishSchema(run, fin, s);
    // Opened late: a wait that is not needed returns first, with nothing ended.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gate.release();
    });
    fin.before(c.next, &counts);
    EXPECT_EQ(counts.written > 0, c.waits);
    opener.join();
    fin.waitAll(&counts);
    EXPECT_EQ(counts.written, static_cast<int64_t>(c.finishing.size()));
    testing::internal::GetCapturedStderr();
  }
}
