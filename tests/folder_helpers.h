// What the folder tests do again and again: files prepared and adopted as records do, and the end
// of a folder waited for.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "export_folder.h"
#include "fake_fs.h"

// "<prefix><i><suffix>", built so that GCC 12 sees no overlapping copy in it.
inline std::string numbered(const std::string& prefix, size_t i, const char* suffix = ".bin") {
  std::string name = prefix;
  name += std::to_string(i);
  name += suffix;
  return name;
}

// A file prepared in its turn, as the records in order take theirs.
inline std::unique_ptr<DraftFile> draft(FolderShared& shared, ExportFolder& f,
                                        const std::string& data) {
  std::unique_ptr<DraftFile> file;
  Status s = f.startFile(shared.budget.turn(), &file);
  EXPECT_TRUE(s.ok()) << s.text();
  if (!file) return file;
  EXPECT_TRUE(file->write(data.data(), data.size()).ok());
  EXPECT_TRUE(file->end().ok());
  return file;
}

// A file prepared and adopted by its record, whose log prefix is "tag:<name>".
inline void put(FolderShared& shared, ExportFolder& f, const std::string& name,
                const std::string& data, uint64_t record = 1) {
  if (auto file = draft(shared, f, data)) {
    f.adopt(std::move(file), name, "tag:" + name, record, Digest{});
  }
}

// Closes `f` and waits until its files are done with, as at the end of a schema; adds those that
// could not be published to `*failed`.
inline void publishAll(ExportFolder& f, std::vector<Unpublished>* failed) {
  std::promise<void> done;
  f.close([&](const std::vector<Unpublished>& u) {
    failed->insert(failed->end(), u.begin(), u.end());
    done.set_value();
  });
  done.get_future().wait();
}

// A fake file system and one export folder on it, "attachment/s/", as a schema's export has them.
// A test sets the fake's faults first, then opens the folder.
class FakeFolderTest : public testing::Test {
 protected:
  // Makes the run's shared parts over `fake` and opens the folder; `gatherMs` as for
  // PublishThreads.
  ExportFolder& open(int gatherMs = PublishThreads::kGatherMs) {
    shared_ = std::make_unique<FolderShared>(fake, gatherMs);
    folder_ = std::make_unique<ExportFolder>(*shared_);
    Status s = folder_->open("attachment/s/");
    EXPECT_TRUE(s.ok()) << s.text();
    return *folder_;
  }
  FolderShared& folderShared() { return *shared_; }
  // Destroys the folder, then what it shared, as the end of a run does.
  void end() {
    folder_.reset();
    shared_.reset();
  }

  FakeFileSystem fake;

 private:
  std::unique_ptr<FolderShared> shared_;
  std::unique_ptr<ExportFolder> folder_;  // last: destroyed first
};
