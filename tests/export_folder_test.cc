#include "export_folder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <thread>

#include "fake_fs.h"
#include "folder_helpers.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "<prefix><i>.bin", built so that GCC 12 sees no overlapping copy in it.
std::string numbered(const std::string& prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  name += ".bin";
  return name;
}

// The id of a process that has ended.
uint64_t finishedProcess() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint64_t>(pid);
}

// The real file system, with unnamed and with named temporaries.
class FileWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    useNamedTemporaries(GetParam());
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("file-writer-test-" + std::to_string(rd()));
    dir_ = root_ / "attachment" / "s";
  }
  void TearDown() override {
    useNamedTemporaries(false);
    fs::remove_all(root_);
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, dir_;
};

TEST_P(FileWriterTest, FilesAppearWholeOnlyWhenPublished) {
  // A folder with something in it: every name is asked of the file system.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "old.txt") << "before";
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string() + "/").ok());
  std::string big(3 << 20, 'x');
  put(shared, f, "a.txt", "hello");
  put(shared, f, "big.bin", big);
  FolderEntry e;
  ASSERT_TRUE(f.lookUp("a.txt", &e).ok());  // under way counts as there, with its size
  EXPECT_EQ(e.kind, Entry::kFile);
  EXPECT_EQ(e.size, 5u);
  ASSERT_TRUE(f.lookUp("other.txt", &e).ok());
  EXPECT_EQ(e.kind, Entry::kMissing);
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));  // not before it is published

  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(slurp(dir_ / "a.txt"), "hello");
  EXPECT_EQ(slurp(dir_ / "big.bin"), big);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "big.bin", "old.txt"}));  // no temporaries
  EXPECT_EQ(f.published(), 2u);
  EXPECT_EQ(f.publishedBytes(), 5u + big.size());
  fs::create_directory(dir_ / "sub.pdf");
  ASSERT_TRUE(f.lookUp("sub.pdf", &e).ok());
  EXPECT_EQ(e.kind, Entry::kOther);
  ASSERT_TRUE(f.lookUp("big.bin", &e).ok());
  EXPECT_EQ(e.size, big.size());
}

TEST_P(FileWriterTest, NameTakenMeanwhileIsKept) {
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  put(shared, f, "x.pdf", "from the database");
  std::ofstream(dir_ / "x.pdf") << "the operator's";
  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].taken);
  EXPECT_EQ(failed[0].name, "x.pdf");
  EXPECT_EQ(failed[0].tag, "tag:x.pdf");
  EXPECT_EQ(slurp(dir_ / "x.pdf"), "the operator's");
  EXPECT_EQ(names(), (std::vector<std::string>{"x.pdf"}));
  EXPECT_EQ(f.published(), 0u);
}

TEST_P(FileWriterTest, DiscardedAndFailedFilesLeaveNothing) {
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  draft(shared, f, "abc").reset();  // dropped by its record
  std::string long_name(300, 'n');
  put(shared, f, long_name + ".txt", "too long a name");
  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].taken);
  EXPECT_EQ(failed[0].reason, "File name too long");
  EXPECT_TRUE(names().empty());
  FolderEntry e;
  ASSERT_TRUE(f.lookUp("gone.txt", &e).ok());
  EXPECT_EQ(e.kind, Entry::kMissing);
}

TEST_P(FileWriterTest, OnlyTemporariesOfEndedProcessesAreRemoved) {
  fs::create_directories(dir_);
  std::string mine = std::string(kTempPrefix) + std::to_string(getpid()) + "-4";
  std::string ended = std::string(kTempPrefix) + std::to_string(finishedProcess()) + "-4";
  std::string running = std::string(kTempPrefix) + "1-7";  // init never ends
  std::string dotted = std::string(kTempPrefix) + "keep.me";
  for (const std::string& n : {mine, ended, running, dotted}) std::ofstream(dir_ / n) << "half";
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  f.removeStaleTemporaries();
  std::vector<std::string> want = {mine, running, dotted};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

TEST_P(FileWriterTest, FolderInTheWay) {
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the folder should be";
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  Status s = f.open(dir_.string() + "/");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.text().find("cannot create folder " + dir_.string() + "/: "), std::string::npos)
      << s.text();
}

TEST_P(FileWriterTest, FewOpenFilesAllowed) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Unpublished> failed;
  {
    FolderShared shared(hostFileSystem());
    ExportFolder f(shared);
    Status opened = f.open(dir_.string());
    for (int i = 0; opened.ok() && i < 400; ++i) put(shared, f, numbered("f", i), "data");
    if (opened.ok()) publishAll(f, &failed);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  EXPECT_TRUE(failed.empty()) << failed[0].reason;
  EXPECT_EQ(names().size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(Temporaries, FileWriterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// The same pipeline against the fake: barriers, open files and faults.
struct PipelineCase {
  const char* name;
  size_t files;
  size_t limit;      // what the system says may be open
  size_t handleCap;  // what it really allows
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class PipelineTest : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineTest, OneBarrierPerBatchAndNothingVisibleBeforeIt) {
  const PipelineCase& c = GetParam();
  FakeFileSystem fake;
  fake.limit = c.limit;
  fake.handleCap = c.handleCap;
  std::vector<Unpublished> failed;
  {
    FolderShared shared(fake);
    ExportFolder f(shared);
    ASSERT_TRUE(f.open("attachment/s/").ok());
    for (size_t i = 0; i < c.files; ++i)
      put(shared, f, "r" + std::to_string(i) + ".bin", "#" + std::to_string(i));
    publishAll(f, &failed);
    EXPECT_EQ(f.published(), c.files);
  }
  EXPECT_TRUE(failed.empty()) << failed[0].reason;
  auto files = fake.published();
  ASSERT_EQ(files.size(), c.files);
  EXPECT_EQ(files["r7.bin"], "#7");
  EXPECT_TRUE(fake.misordered.empty()) << fake.misordered[0];
  EXPECT_LE(fake.maxOpen, std::min(c.limit, c.handleCap));
  size_t covered = 0;
  for (size_t b : fake.barriers) covered += b;
  EXPECT_EQ(covered, c.files);
  EXPECT_EQ(fake.nameSyncs, 1u);  // the barriers cover the names of the batches before
  // Batches are as large as the open files allow, never one file each. Batches sealed while a
  // barrier runs share the next one, which still covers only files that are open.
  size_t most = std::min(BatchPublisher::kBatchFiles, std::min(c.limit, c.handleCap));
  size_t open = std::min(c.limit, c.handleCap);
  for (size_t b : fake.barriers) EXPECT_LE(b, open);
  EXPECT_GE(fake.barriers.size(), (c.files + open - 1) / open);
  EXPECT_LE(fake.barriers.size(), c.files / 4);
  if (c.files <= most / 2) {
    EXPECT_EQ(fake.barriers.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fake, PipelineTest,
    ::testing::Values(PipelineCase{"OneBatch", 100, kMaxOpenTemporaries, SIZE_MAX},
                      PipelineCase{"SeveralBatches", 20000, kMaxOpenTemporaries, SIZE_MAX},
                      PipelineCase{"FewOpenFiles", 600, 32, SIZE_MAX},
                      PipelineCase{"SystemAllowsFewerThanItSaid", 600, kMaxOpenTemporaries, 20}),
    [](const auto& info) { return std::string(info.param.name); });

class PipelineFaultTest : public FakeFolderTest {};

TEST_F(PipelineFaultTest, FailingBarrierPublishesNothing) {
  fake.barrierError = "Input/output error";
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  put(shared, f, "a.bin", "1");
  put(shared, f, "b.bin", "2");
  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  ASSERT_EQ(failed.size(), 2u);
  for (const Unpublished& u : failed) EXPECT_EQ(u.reason, "Input/output error");
  EXPECT_TRUE(fake.published().empty());
  EXPECT_TRUE(fake.files.empty());  // the temporaries are gone too
}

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
    f.adopt(std::move(kept), "a.bin", "tag:a", Digest{});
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
  for (int i = 0; i < 3; ++i) put(shared, f, "r" + std::to_string(i) + ".bin", "x");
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
    f.adopt(std::move(b), "b.bin", "tag:b", Digest{});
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

class ProbeTest : public FakeFolderTest {};

TEST_F(ProbeTest, AProbeNeverHidesAFileThisRunCreated) {
  fake.dirs.insert("sub");  // not empty: names are asked of the file system
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  ExportFolder::Probe early, whileLive, other;
  f.probe("a.bin", &early);  // missing then
  f.probe("b.bin", &other);
  put(shared, f, "a.bin", "xyz");
  f.probe("a.bin", &whileLive);
  std::vector<Unpublished> failed;
  publishAll(f, &failed);  // published, and no longer under way
  fake.files["b.bin"] = "someone else's, after the probe";
  FolderEntry e;
  for (const ExportFolder::Probe* p : {&early, &whileLive}) {
    ASSERT_TRUE(f.lookUp("a.bin", &e, p).ok());
    EXPECT_EQ(e.kind, Entry::kFile);
    EXPECT_EQ(e.size, 3u);
  }
  // Names this run did not create are taken from the probe: it was asked a moment before.
  ASSERT_TRUE(f.lookUp("b.bin", &e, &other).ok());
  EXPECT_EQ(e.kind, Entry::kMissing);
  ASSERT_TRUE(f.lookUp("b.bin", &e).ok());
  EXPECT_EQ(e.kind, Entry::kFile);
}

// In a folder that held nothing but temporaries when it was opened, only names the run created
// are asked of the file system; in any other folder, every name is.
TEST(FreshFolderTest, AsksOnlyForNamesTheRunCreated) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
    FakeFileSystem fake;
    fake.files[std::string(kTempPrefix) + "77-1"] = "";  // another run's temporary
    if (!empty) fake.files["old.bin"] = "old";
    FolderShared shared(fake);
    ExportFolder f(shared);
    ASSERT_TRUE(f.open("attachment/s/").ok());
    for (int i = 0; i < 50; ++i) put(shared, f, numbered("r", i), "data");
    std::vector<Unpublished> failed;
    publishAll(f, &failed);
    ASSERT_TRUE(failed.empty());
    size_t before = fake.lookUps;
    FolderEntry e;
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(f.lookUp(numbered("n", i), &e).ok());
      EXPECT_EQ(e.kind, Entry::kMissing);
      ExportFolder::Probe p;
      f.probe(numbered("m", i), &p);
      EXPECT_EQ(p.entry.kind, Entry::kMissing);
    }
    // A filter of fixed size may answer "maybe" for a name it never saw, now and then.
    if (empty) {
      EXPECT_LE(fake.lookUps - before, 5u);
    } else {
      EXPECT_EQ(fake.lookUps - before, 100u);
    }
    ASSERT_TRUE(f.lookUp(numbered("r", 7), &e).ok());  // published by this run
    EXPECT_EQ(e.kind, Entry::kFile);
    EXPECT_EQ(e.size, 4u);
  }
}

TEST_F(PipelineFaultTest, StaleTemporariesFollowTheOwner) {
  fake.alive = {4242, 77};
  std::string pre(kTempPrefix);
  fake.files = {{pre + "4242-1", ""}, {pre + "77-1", ""}, {pre + "78-1", ""}, {pre + "x", ""}};
  ExportFolder& f = open();
  f.removeStaleTemporaries();
  std::vector<std::string> left;
  for (const auto& [n, d] : fake.files) left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{pre + "4242-1", pre + "77-1", pre + "x"}));
}

}  // namespace
