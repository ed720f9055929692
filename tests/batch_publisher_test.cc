#include "batch_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "export_folder.h"
#include "fake_fs.h"
#include "folder_helpers.h"

namespace {

// Files published in batches on the fake: one barrier per batch, nothing visible before it, and
// as many open files as the system allows.
struct PublishCase {
  const char* name;
  size_t files;
  size_t limit;      // what the system says may be open
  size_t handleCap;  // what it really allows
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class BatchPublisherTest : public ::testing::TestWithParam<PublishCase> {};

TEST_P(BatchPublisherTest, OneBarrierPerBatchAndNothingVisibleBeforeIt) {
  const PublishCase& c = GetParam();
  FakeFileSystem fake;
  fake.limit = c.limit;
  fake.handleCap = c.handleCap;
  std::vector<Unpublished> failed;
  {
    FolderShared shared(fake);
    ExportFolder f(shared);
    ASSERT_TRUE(f.open("attachment/s/").ok());
    for (size_t i = 0; i < c.files; ++i) put(shared, f, numbered("r", i), numbered("#", i, ""));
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
    Fake, BatchPublisherTest,
    ::testing::Values(PublishCase{"OneBatch", 100, kMaxOpenTemporaries, SIZE_MAX},
                      PublishCase{"SeveralBatches", 20000, kMaxOpenTemporaries, SIZE_MAX},
                      PublishCase{"FewOpenFiles", 600, 32, SIZE_MAX},
                      PublishCase{"SystemAllowsFewerThanItSaid", 600, kMaxOpenTemporaries, 20}),
    [](const auto& info) { return std::string(info.param.name); });

class BatchPublisherFaultTest : public FakeFolderTest {};

TEST_F(BatchPublisherFaultTest, FailingBarrierPublishesNothing) {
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

// A batch whose files come among records that need none goes before it is full, with the file
// that finds it old and nothing under way, so that its barrier and names overlap the rest of the
// run; one that is half full or more stays whole, and so does one where most records gave a file.
// With 32 open files allowed, a batch holds at most 16.
struct SlowBatchCase {
  const char* name;
  size_t before;   // files put before the clock passes the batch's age
  size_t after;    // files put after it
  uint64_t apart;  // records from one file's to the next's
  std::vector<size_t> barriers;
};

void PrintTo(const SlowBatchCase& c, std::ostream* os) { *os << c.name; }

class SlowBatchTest : public FakeFolderTest, public ::testing::WithParamInterface<SlowBatchCase> {};

TEST_P(SlowBatchTest, AnOldSparseBatchGoesEarly) {
  const SlowBatchCase& c = GetParam();
  fake.limit = 32;
  ExportFolder& f = open();
  FolderShared& shared = folderShared();
  size_t i = 0;
  auto putNext = [&] { put(shared, f, numbered("r", i), "x", 1 + i * c.apart); };
  for (; i < c.before; ++i) putNext();
  fake.clockMs += BatchPublisher::kBatchAge.count() - 1;
  putNext();  // not old yet
  ++i;
  fake.clockMs += 1;
  putNext();  // old
  // Whether the batch went is settled within that call.
  EXPECT_EQ(f.gathered(), c.barriers.size() > 1 ? 0 : c.before + 2);
  if (c.barriers.size() > 1) {
    // Published while the folder is open: the next files cannot join its barrier.
    ASSERT_TRUE(fake.waitPublished(numbered("r", i), std::chrono::seconds(30)));
  }
  for (++i; i < c.before + 2 + c.after; ++i) putNext();
  std::vector<Unpublished> failed;
  publishAll(f, &failed);
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(fake.published().size(), c.before + 2 + c.after);
  EXPECT_EQ(fake.barriers, c.barriers);
}

INSTANTIATE_TEST_SUITE_P(
    Fake, SlowBatchTest,
    ::testing::Values(SlowBatchCase{"FewFilesGoEarly", 3, 2, 3, {5, 2}},
                      SlowBatchCase{"HalfFullStaysWhole", 6, 8, 10, {16}},
                      SlowBatchCase{"EveryRecordAFileStaysWhole", 3, 2, 1, {7}},
                      SlowBatchCase{"EveryOtherRecordStaysWhole", 3, 2, 2, {7}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
