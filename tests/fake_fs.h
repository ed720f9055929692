// An in-memory FileSystem for the tests: one folder, barriers counted, faults injected, and the
// order of the steps checked (a file published before a barrier covered it is recorded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs.h"

class FakeFileSystem : public FileSystem {
 public:
  // Faults, set before the folder is opened.
  std::string
      writeFailsOn;  // a write whose data holds this text fails with "No space left on device"
  size_t handleCap = SIZE_MAX;  // createTemp fails with "Too many open files" beyond this many open
  std::set<std::string> takenAtPublish;  // someone else creates these names just before publishing
  std::string takenWith = "someone else's";  // with these bytes
  std::string barrierError;                  // every barrier fails with this
  bool wholeSync = true;  // a barrier makes every file written back durable, as syncfs does
  std::set<std::string> lookUpFails;    // the look-up of these names fails
  std::set<std::string> readFails;      // reading these files fails
  size_t limit = kMaxOpenTemporaries;   // what openLimit() says
  std::function<void()> duringBarrier;  // runs inside each barrier, before it looks at the files
  std::function<void(const std::string& name)> duringPublish;  // inside each publish, first
  std::set<uint64_t> alive = {4242};    // processes running; 4242 is this one
  bool ignoreCase = false;              // names that differ only in letter case are one
  std::atomic<int64_t> clockMs{0};      // what now() says, in milliseconds; stands still unless set
  std::atomic<int64_t> clockStepMs{0};  // added to clockMs after each reading

  // What the folder holds: published files and temporaries by name, and sub-folders.
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;

  // What happened.
  std::vector<size_t> barriers;  // the size of each batch made durable
  size_t nameSyncs = 0;
  size_t lookUps = 0;  // names asked of the folder
  size_t maxOpen = 0;
  std::vector<std::string> misordered;  // files published without a barrier, or without write-back,
                                        // and handles used after they were closed

  Status openFolder(const std::string& path, std::unique_ptr<Folder>* folder,
                    bool* outOfHandles) override;
  Status openExisting(const std::string& path, std::unique_ptr<Folder>* folder) override {
    bool outOfHandles;
    return openFolder(path, folder, &outOfHandles);
  }
  Status freeSpace(uint64_t* bytes) override {
    *bytes = 1u << 30;
    return Status();
  }
  size_t openLimit() override { return limit; }
  bool processAlive(uint64_t pid) override { return alive.count(pid) > 0; }
  uint64_t processId() override { return 4242; }
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(clockMs.fetch_add(clockStepMs.load())));
  }

  // The published files (no temporaries).
  std::map<std::string, std::string> published();
  // Waits until `name` is published, for at most `limit`; whether it was.
  bool waitPublished(const std::string& name, std::chrono::milliseconds limit);

 private:
  friend class FakeFolder;
  struct Temp {
    std::string data;
    bool writeBack = false, durable = false;
  };
  std::mutex mu_;
  std::condition_variable publishedCv_;  // a file was published
  std::map<intptr_t, Temp> temps_;       // open temporaries by handle
  intptr_t next_ = 1;
  size_t open_ = 0;
};
