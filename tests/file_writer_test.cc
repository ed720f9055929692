/*
 * Checks on the real disk that an ExportFolder writes files out of sight and shows them whole,
 * under their names, only after publishAll. A test opens the folder, writes through create, write
 * and finish, publishes, and compares the directory with the failures reported. The cases run with
 * unnamed and with named temporaries, a switch on the class that SetUp sets and TearDown puts
 * back.
 */
#include "file_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so only an expected text that is not empty proves the
// file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each case with unnamed and with named temporaries.
class FileWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ExportFolder::useNamedTemporaries(GetParam());
    std::random_device rd;
    // A random part in the name keeps runs at the same time from sharing a folder.
    root_ = fs::temp_directory_path() / ("file-writer-test-" + std::to_string(rd()));
    dir_ = root_ / "attachment" / "s";
  }
  void TearDown() override {
    ExportFolder::useNamedTemporaries(false);
    fs::remove_all(root_);
  }

  // Stops at the first step that fails and returns its status, so finish() is not reached after a
  // failed write. The tag is made from the name so that a reported failure can be matched to its
  // file.
  Status put(ExportFolder& f, const std::string& name, const std::string& data) {
    Status s = f.create(name, "tag:" + name);
    if (s.ok()) s = f.write(data.data(), data.size());
    if (s.ok()) s = f.finish();
    return s;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ lies two levels below root_, so open() must create missing parents too, and removing
  // root_ clears everything.
  fs::path root_, dir_;
};

TEST_P(FileWriterTest, FilesAppearWholeOnlyWhenPublished) {
  ExportFolder f;
  ASSERT_TRUE(f.open(dir_.string() + "/").ok());
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(put(f, "a.txt", "hello").ok());
  ASSERT_TRUE(put(f, "big.bin", big).ok());
  std::string why;
  EXPECT_TRUE(f.taken("a.txt", &why));  // pending counts as taken
  EXPECT_EQ(why, "");
  EXPECT_FALSE(f.taken("other.txt", &why));
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));  // not before it is published

  std::vector<Unpublished> failed;
  f.publishAll(&failed);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(slurp(dir_ / "a.txt"), "hello");
  EXPECT_EQ(slurp(dir_ / "big.bin"), big);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "big.bin"}));  // no temporaries left
  EXPECT_TRUE(f.taken("a.txt", &why));
}

TEST_P(FileWriterTest, NameTakenMeanwhileIsKept) {
  ExportFolder f;
  ASSERT_TRUE(f.open(dir_.string()).ok());
  ASSERT_TRUE(put(f, "x.pdf", "from the database").ok());
  // Created between finishing and publishing, when the earlier check of the name can no longer
  // help. The file on disk must survive with its contents.
  std::ofstream(dir_ / "x.pdf") << "the operator's";
  std::vector<Unpublished> failed;
  f.publishAll(&failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].taken);
  EXPECT_EQ(failed[0].name, "x.pdf");
  EXPECT_EQ(failed[0].tag, "tag:x.pdf");
  EXPECT_EQ(slurp(dir_ / "x.pdf"), "the operator's");
  EXPECT_EQ(names(), (std::vector<std::string>{"x.pdf"}));
}

TEST_P(FileWriterTest, DiscardedAndFailedFilesLeaveNothing) {
  ExportFolder f;
  ASSERT_TRUE(f.open(dir_.string()).ok());
  ASSERT_TRUE(f.create("gone.txt", "t").ok());
  ASSERT_TRUE(f.write("abc", 3).ok());
  f.discard();
  std::string long_name(300, 'n');
  // 304 bytes with the extension, too long for common file systems. The status is kept instead of
  // asserted because the error may come at either step.
  Status s = put(f, long_name + ".txt", "too long a name");
  std::vector<Unpublished> failed;
  f.publishAll(&failed);
  // The failure is reported at once or when publishing, never lost.
  EXPECT_TRUE(!s.ok() || (failed.size() == 1 && !failed[0].taken && !failed[0].reason.empty()));
  EXPECT_TRUE(names().empty());
  std::string why;
  EXPECT_FALSE(f.taken("gone.txt", &why));
}

TEST_P(FileWriterTest, StaleTemporariesAreRemoved) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / (std::string(kTempPrefix) + "123-4")) << "half";
  std::ofstream(dir_ / (std::string(kTempPrefix) + "keep.me")) << "has a dot: an attachment";
  std::ofstream(dir_ / "other") << "not ours";
  ExportFolder f;
  ASSERT_TRUE(f.open(dir_.string()).ok());
  // Only the name with digits, a dash and digits after the prefix goes; the prefix alone does not
  // make a file a temporary.
  f.removeStaleTemporaries();
  EXPECT_EQ(names(), (std::vector<std::string>{"other", std::string(kTempPrefix) + "keep.me"}));
}

TEST_P(FileWriterTest, FolderInTheWay) {
  fs::create_directories(dir_.parent_path());
  // A plain file holds the folder's name while its parent exists, so creating the folder has to
  // fail.
  std::ofstream(dir_) << "a file where the folder should be";
  ExportFolder f;
  Status s = f.open(dir_.string() + "/");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.text().find("cannot create folder " + dir_.string() + "/: "), std::string::npos)
      << s.text();
}

INSTANTIATE_TEST_SUITE_P(Temporaries, FileWriterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

}  // namespace
