/*
 * Exercises a folder that takes finished files but shows them under their own names only once they
 * are published. The first suite runs on the real disk, once with unnamed and once with named
 * temporaries; the rest use an in-memory file system whose contents, running processes and look-up
 * counts a test can set or read. The usual path is to open the folder, put files, call publishAll
 * and then compare the list of failures with what the folder holds. FolderShared is built before
 * the ExportFolder that refers to it, so it is also destroyed after it.
 */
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

// A file that cannot be opened gives an empty string, just as an empty file does, so a comparison
// proves that a file exists only when the expected text is not empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The id of a process that has ended.
uint64_t finishedProcess() {
  // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
  // the buffers it inherited from the test program. Until waitpid collects it, the ended child
  // would still hold its id as a zombie and could pass for a running process.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return static_cast<uint64_t>(pid);
}

// The real file system, with unnamed and with named temporaries.
class ExportFolderOnDiskTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    useNamedTemporaries(GetParam());
    std::random_device rd;
    // The random number keeps runs that share the temporary directory apart. Nothing is created
    // here: a test either makes dir_ itself or leaves that to open().
    root_ = fs::temp_directory_path() / ("file-writer-test-" + std::to_string(rd()));
    dir_ = root_ / "attachment" / "s";
  }
  void TearDown() override {
    // The switch is set outside the fixture object, so it is put back here; otherwise later tests
    // in the same process would inherit the named mode.
    useNamedTemporaries(false);
    fs::remove_all(root_);
  }

  // Sorted because directory_iterator promises no order. It throws if dir_ does not exist, so it
  // is of use only after the folder was created.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_, dir_;
};

TEST_P(ExportFolderOnDiskTest, FilesAppearWholeOnlyWhenPublished) {
  // A folder with something in it: every name is asked of the file system.
  fs::create_directories(dir_);
  // The stream is a temporary object, so the file is flushed and closed by the end of this
  // statement, before the folder is opened.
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
  // The total counts the contents alone: 5 bytes for "hello" and 3 << 20 = 3145728 for the big
  // file, 3145733 together.
  EXPECT_EQ(f.publishedBytes(), 5u + big.size());
  fs::create_directory(dir_ / "sub.pdf");
  ASSERT_TRUE(f.lookUp("sub.pdf", &e).ok());
  EXPECT_EQ(e.kind, Entry::kOther);
  ASSERT_TRUE(f.lookUp("big.bin", &e).ok());
  EXPECT_EQ(e.size, big.size());
}

TEST_P(ExportFolderOnDiskTest, NameTakenMeanwhileIsKept) {
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  put(shared, f, "x.pdf", "from the database");
  // Written after the put and before publishing, so the clash can come to light only when the
  // final name is given. The file already there must win, and the loser's temporary must go as
  // well.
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

TEST_P(ExportFolderOnDiskTest, DiscardedAndFailedFilesLeaveNothing) {
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  draft(shared, f, "abc").reset();  // dropped by its record
  // With its extension the name has 304 bytes, more than the 255 that common file systems allow.
  // Writing the data does not need that name, so the error turns up in the list from publishAll,
  // with taken false because no other file is in the way.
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

TEST_P(ExportFolderOnDiskTest, OnlyTemporariesOfEndedProcessesAreRemoved) {
  fs::create_directories(dir_);
  std::string mine = std::string(kTempPrefix) + std::to_string(getpid()) + "-4";
  std::string ended = std::string(kTempPrefix) + std::to_string(finishedProcess()) + "-4";
  // Process 1 runs as long as the system does, so this stands for a temporary of another live
  // process. The dotted name has no process number after the prefix and must stay too.
  std::string running = std::string(kTempPrefix) + "1-7";  // init never ends
  std::string dotted = std::string(kTempPrefix) + "keep.me";
  for (const std::string& n : {mine, ended, running, dotted}) std::ofstream(dir_ / n) << "half";
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  ASSERT_TRUE(f.open(dir_.string()).ok());
  f.removeStaleTemporaries();
  std::vector<std::string> want = {mine, running, dotted};
  // The order depends on the digits of this process's id, so the expected list is sorted the same
  // way as names().
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
}

TEST_P(ExportFolderOnDiskTest, FolderInTheWay) {
  fs::create_directories(dir_.parent_path());
  std::ofstream(dir_) << "a file where the folder should be";
  FolderShared shared(hostFileSystem());
  ExportFolder f(shared);
  Status s = f.open(dir_.string() + "/");
  ASSERT_FALSE(s.ok());
  // Only the start of the message is compared, with the path as it was passed, final slash
  // included. The reason after the colon is left open.
  EXPECT_NE(s.text().find("cannot create folder " + dir_.string() + "/: "), std::string::npos)
      << s.text();
}

// Writes 400 files while the process may hold only 48 descriptors, so it passes only if
// descriptors are given back along the way.
TEST_P(ExportFolderOnDiskTest, FewOpenFilesAllowed) {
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
    // Restored before the assertion below, because a failed ASSERT returns from the test at once
    // and would leave the low limit to the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  // The message is evaluated only when the check fails, so failed[0] is not touched while the list
  // is empty.
  EXPECT_TRUE(failed.empty()) << failed[0].reason;
  EXPECT_EQ(names().size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(Temporaries, ExportFolderOnDiskTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

class ExportFolderTest : public FakeFolderTest {};

class ProbeTest : public FakeFolderTest {};

TEST_F(ProbeTest, AProbeNeverHidesAFileThisRunCreated) {
  fake.dirs.insert("sub");  // not empty: names are asked of the file system
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  // The first probe of a.bin is taken before the file exists and the second while it is under way.
  // Both are out of date after publishing, yet a look-up given either must report the file with
  // its 3 bytes.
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
  // Without a probe the folder itself is asked, and it sees the file that was added later.
  ASSERT_TRUE(f.lookUp("b.bin", &e).ok());
  EXPECT_EQ(e.kind, Entry::kFile);
}

// In a folder that held nothing but temporaries when it was opened, only names the run created
// are asked of the file system; in any other folder, every name is.
TEST(FreshFolderTest, AsksOnlyForNamesTheRunCreated) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
    FakeFileSystem fake;
    // Temporaries do not count as contents, so the folder still passes for empty with this one in
    // it.
    fake.files[std::string(kTempPrefix) + "77-1"] = "";  // another run's temporary
    if (!empty) fake.files["old.bin"] = "old";
    FolderShared shared(fake);
    ExportFolder f(shared);
    ASSERT_TRUE(f.open("attachment/s/").ok());
    for (int i = 0; i < 50; ++i) put(shared, f, numbered("r", i), "data");
    std::vector<Unpublished> failed;
    publishAll(f, &failed);
    ASSERT_TRUE(failed.empty());
    // Taken after publishing, so that only the questions of the loop below are counted.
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
      // 50 look-ups and 50 probes, one question each, make 100. In the empty folder the same 100
      // names may cost at most 5.
      EXPECT_EQ(fake.lookUps - before, 100u);
    }
    ASSERT_TRUE(f.lookUp(numbered("r", 7), &e).ok());  // published by this run
    EXPECT_EQ(e.kind, Entry::kFile);
    EXPECT_EQ(e.size, 4u);
  }
}

TEST_F(ExportFolderTest, StaleTemporariesFollowTheOwner) {
  fake.alive = {4242, 77};
  std::string pre(kTempPrefix);
  // Owner 78 is not among the running processes, so its file is the one to go; the name ending in
  // x carries no process number and is kept.
  fake.files = {{pre + "4242-1", ""}, {pre + "77-1", ""}, {pre + "78-1", ""}, {pre + "x", ""}};
  ExportFolder& f = open();
  f.removeStaleTemporaries();
  std::vector<std::string> left;
  for (const auto& [n, d] : fake.files) left.push_back(n);
  EXPECT_EQ(left, (std::vector<std::string>{pre + "4242-1", pre + "77-1", pre + "x"}));
}

}  // namespace
