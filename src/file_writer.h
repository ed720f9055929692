// Writing the files of one export folder so that no file is ever visible under its final name
// before it is whole and durable, and no existing file is ever replaced.
//
// A file is written to a temporary in the same folder and left pending; flush() makes a batch of
// pending files durable, publishes each under its name unless the name is taken, and makes the
// folder durable. Batching keeps the cost of the syncs low.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

// A pending file that flush() could not publish.
struct Unpublished {
  std::string tag;  // as given to create()
  std::string name;
  bool taken = false;  // the name was taken meanwhile; otherwise `reason` tells what failed
  std::string reason;
};

class ExportFolder {
 public:
  ExportFolder();
  ~ExportFolder();  // discards what is not published
  ExportFolder(const ExportFolder&) = delete;
  ExportFolder& operator=(const ExportFolder&) = delete;

  // Creates the folder `path` with any missing parents (mode 0777 less the umask) and opens it.
  // The error text names the path and the system's reason.
  Status open(const std::string& path);

  // Whether `name` counts as existing: anything of that name on disk, a pending file of that
  // name, or a failure to find out, which also sets `*why`.
  bool taken(const std::string& name, std::string* why);

  // Starts the file `name` as a new temporary. `tag` comes back with it if it is not published.
  Status create(const std::string& name, std::string tag);
  // Appends to the file started by create().
  Status write(const void* data, size_t n);
  // Ends the current file, which becomes pending. On failure its temporary is removed.
  Status finish();
  // Drops the current file and removes its temporary.
  void discard();

  // True when enough is pending that flush() should run.
  bool wantsFlush() const;
  // Publishes every pending file; those that could not be published are appended to `failed`.
  void flush(std::vector<Unpublished>* failed);

  // Removes temporaries that earlier runs left behind in this folder.
  void removeStaleTemporaries();

  // Forces named temporaries even where the system offers unnamed ones (for tests).
  static void useNamedTemporaries(bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Prefix of the names of temporaries. It has no ".", so no attachment ("id.ext") can bear it.
inline constexpr const char* kTempPrefix = "~export-attachment-tmp-";

// The number of pending files or bytes at which a batch is flushed.
inline constexpr size_t kBatchFiles = 128;
inline constexpr size_t kBatchBytes = 64u << 20;
