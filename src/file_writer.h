// Writing the files of one export folder so that no file is ever visible under its final name
// before it is whole and durable, and no existing file is ever replaced.
//
// A file is written to a temporary in the same folder and left pending. Pending files are made
// durable a batch at a time on a thread of their own (one sync for the batch costs far less than
// one per file); a batch whose data is safe is then published, each file under its name unless
// the name is taken, and the folder is made durable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "status.h"

// A pending file that could not be published.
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
  // The writing may go on in the background: a failure of create(), write() or finish() is then
  // reported by publish() or publishAll() instead, and the temporary removed.
  Status create(const std::string& name, std::string tag);
  // Appends to the file started by create().
  Status write(const void* data, size_t n);
  // Ends the current file, which becomes pending.
  Status finish();
  // Drops the current file and removes its temporary.
  void discard();

  // Moves the work along, without waiting: starts making the pending files durable once enough
  // are pending, and publishes the batches that are durable. Appends to `failed` the files that
  // could not be published. Call it after each file.
  void publish(std::vector<Unpublished>* failed);
  // Makes every pending file durable and publishes it, waiting until all is done.
  void publishAll(std::vector<Unpublished>* failed);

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

// The number of pending files or bytes at which a batch is published. Each sync costs a few
// milliseconds whatever the batch holds, so batches are large; the files stay open until they
// are published, so the number is also bounded by the descriptors the process may open.
inline constexpr size_t kBatchFiles = 2048;
inline constexpr size_t kBatchBytes = 16u << 20;
