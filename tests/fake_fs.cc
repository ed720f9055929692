/*
 * Keeps a folder in memory for the tests and records whether files are made durable before they
 * are published. A temporary goes through createTemp, write, startWriteBack, barrier, publish and
 * drop; a wrong order is noted in misordered rather than refused, so a test sees it at the end.
 * The FakeFolder objects hold no contents of their own: they work on the maps of one
 * FakeFileSystem under its mutex, and that object must outlive them. Faults are looked up by name
 * or by content at the step they belong to.
 */
#include "fake_fs.h"

#include <algorithm>
#include <cstring>

#include "names.h"

// Reads a copy of a file's bytes, a few at a time, as a system may.
class FakeReader : public FileReader {
 public:
  explicit FakeReader(std::string data) : data_(std::move(data)) {}
  // Gives at most 7 bytes a call, so callers must loop: 10 bytes asked for with a large buffer
  // arrive as 7, then 3, then 0. A count of 0 with an OK status marks the end. at_ never passes
  // the size, so the subtraction cannot wrap.
  Status read(void* buf, size_t n, size_t* got) override {
    *got = std::min({n, data_.size() - at_, size_t{7}});
    std::memcpy(buf, data_.data() + at_, *got);
    at_ += *got;
    return Status();
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

class FakeFolder : public Folder {
 public:
  explicit FakeFolder(FakeFileSystem& fs) : fs_(fs) {}

  Status lookUp(const std::string& name, Entry* entry) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // Counted before the fault is checked, so a look-up that fails counts as well.
    ++fs_.lookUps;
    if (fs_.lookUpFails.count(name)) return Status::Error("Permission denied");
    if (fs_.dirs.count(name)) {
      *entry = Entry{Entry::kOther, 0};
    } else if (auto it = find(name); it != fs_.files.end()) {
      *entry = Entry{Entry::kFile, it->second.size()};
    } else {
      *entry = Entry{};
    }
    return Status();
  }

  Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // Checked before the file is searched for, so a name listed here fails this way even if no
    // such file exists.
    if (fs_.readFails.count(name)) return Status::Error("Input/output error");
    auto it = find(name);
    if (it == fs_.files.end()) return Status::Error("No such file or directory");
    *reader = std::make_unique<FakeReader>(it->second);
    return Status();
  }

  Status createTemp(TempFile* t, bool* outOfHandles) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    *t = TempFile{};
    *outOfHandles = false;
    // Compared before the new file is counted: with a cap of 2 the third open temporary is
    // refused. The flag lets the caller tell this shortage from other errors.
    if (fs_.open_ >= fs_.handleCap) {
      *outOfHandles = true;
      return Status::Error("Too many open files");
    }
    // Handles are not used twice, so one that was closed can be recognised later instead of
    // pointing to a newer file.
    t->handle = fs_.next_++;
    // 4242 is the id that processId() reports, so the name belongs to this process.
    t->name = std::string(kTempPrefix) + "4242-" + std::to_string(t->handle);
    fs_.temps_[t->handle] = {};
    fs_.files[t->name] = "";
    fs_.maxOpen = std::max(fs_.maxOpen, ++fs_.open_);
    return Status();
  }

  Status write(TempFile& t, const void* data, size_t n) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    std::string bytes(static_cast<const char*>(data), n);
    // Only the bytes of this one call are searched, so a text split over two writes does not
    // trigger the fault. A failing write adds nothing.
    if (!fs_.writeFailsOn.empty() && bytes.find(fs_.writeFailsOn) != std::string::npos) {
      return Status::Error("No space left on device");
    }
    // The bytes are kept twice, by handle and by temporary name. Publishing takes those of the
    // handle; the other copy is what the folder shows meanwhile.
    fs_.temps_[t.handle].data += bytes;
    fs_.files[t.name] += bytes;
    t.bytes += n;
    return Status();
  }

  Status startWriteBack(TempFile& t) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    fs_.temps_[t.handle].writeBack = true;
    return Status();
  }

  // Like a sync of the whole file system unless `wholeSync` is off: every file written back by
  // then becomes durable, in every folder.
  bool barrier(const std::vector<TempFile*>& batch, std::vector<std::string>* errors) override {
    // Called before the lock is taken, so a hook may block while other threads go on using the
    // file system.
    if (fs_.duringBarrier) fs_.duringBarrier();
    std::lock_guard<std::mutex> lock(fs_.mu_);
    fs_.barriers.push_back(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      auto it = fs_.temps_.find(batch[i]->handle);
      if (it == fs_.temps_.end()) {
        fs_.misordered.push_back("barrier on a closed handle " + std::to_string(batch[i]->handle));
      } else if (!fs_.barrierError.empty()) {
        (*errors)[i] = fs_.barrierError;
      } else if (it->second.writeBack) {
        it->second.durable = true;
      }
    }
    if (!fs_.barrierError.empty() || !fs_.wholeSync) return false;
    // True tells the caller that files outside the batch were covered too. Those without
    // write-back stay as they are.
    for (auto& [handle, temp] : fs_.temps_) temp.durable = temp.durable || temp.writeBack;
    return true;
  }

  uint64_t fileSystem() override { return 1; }

  Published publish(TempFile& t, const std::string& name, std::string* why) override {
    if (fs_.duringPublish) fs_.duringPublish(name);
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // Added under the same lock as the check below, so the name is sure to be found taken, like a
    // race that was lost.
    if (fs_.takenAtPublish.count(name)) fs_.files[name] = fs_.takenWith;
    if (find(name) != fs_.files.end() || fs_.dirs.count(name)) {
      *why = "File exists";
      // The temporary keeps its handle and its name here, and drop() has to remove both.
      return Published::kTaken;
    }
    if (!fs_.temps_[t.handle].durable) fs_.misordered.push_back(name);
    fs_.files[name] = fs_.temps_[t.handle].data;
    fs_.files.erase(t.name);
    // Cleared because the temporary name is gone. The handle stays open and counted until drop().
    t.name.clear();
    fs_.publishedCv_.notify_all();
    return Published::kDone;
  }

  void syncNames() override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    ++fs_.nameSyncs;
  }

  void drop(TempFile& t) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // Erasing tells whether the handle was still open, so the count goes down once per file. After
    // publishing the name is empty, and only the handle is released.
    if (t.handle >= 0 && fs_.temps_.erase(t.handle)) --fs_.open_;
    if (!t.name.empty()) fs_.files.erase(t.name);
    t = TempFile{};
  }

  Status listTemporaries(std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    for (const auto& [name, data] : fs_.files) {
      if (isTemporaryName(name)) names->push_back(name);
    }
    return Status();
  }

  Status holdsEntries(bool* any) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    *any = !fs_.dirs.empty();
    for (const auto& [name, data] : fs_.files) {
      if (!isTemporaryName(name)) *any = true;
    }
    return Status();
  }

  void remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(fs_.mu_);
    // Takes away the name alone; an open handle to the file keeps its data.
    fs_.files.erase(name);
  }

  bool foldsCase() override { return fs_.ignoreCase; }

 private:
  // The file that holds `name`: the one of that name, or where case is ignored one whose name
  // differs only in case. Under the lock.
  std::map<std::string, std::string>::iterator find(const std::string& name) {
    if (!fs_.ignoreCase) return fs_.files.find(name);
    // The map is sorted with case in mind, so a name in other letters cannot be found by key and
    // the files are gone through one by one.
    for (auto it = fs_.files.begin(); it != fs_.files.end(); ++it) {
      if (nameKey(it->first, true) == nameKey(name, true)) return it;
    }
    return fs_.files.end();
  }

  FakeFileSystem& fs_;
};

// The path is ignored: folders opened under different paths show the same contents.
Status FakeFileSystem::openFolder(const std::string&, std::unique_ptr<Folder>* folder,
                                  bool* outOfHandles) {
  *outOfHandles = false;
  *folder = std::make_unique<FakeFolder>(*this);
  return Status();
}

std::map<std::string, std::string> FakeFileSystem::published() {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, data] : files) {
    if (!isTemporaryName(name)) out[name] = data;
  }
  return out;
}

bool FakeFileSystem::waitPublished(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // A temporary keeps a name of its own, never a published one.
  return publishedCv_.wait_for(lock, limit, [&] { return files.count(name) > 0; });
}
