// Writing the files of one export folder so that no file is ever visible under its final name
// before it is whole and durable, and no existing file is ever replaced. The same pipeline serves
// every platform; the system is reached through FileSystem (fs.h).
//
// A file is written to a temporary in its folder on one of several writing threads, which also
// start its write-back, and joins the batch being gathered. A full batch is made durable with one
// barrier on a thread of its own, then published by several threads (each file under its name
// unless the name is taken), and the names are made durable. Memory and open files are bounded by
// the records in flight, whatever the size of the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs.h"
#include "status.h"

// A file that could not be published.
struct Unpublished {
  std::string tag;  // as given to create()
  std::string name;
  bool taken = false;  // the name was taken meanwhile; otherwise `reason` tells what failed
  std::string reason;
};

class ExportFolder;

// A file written ahead of its record on the thread that has its content, while the records before
// it are still being handled; its record later adopts it (ExportFolder::adopt) or lets it go.
// It holds one of the folder's open files until then, and must not outlive the folder.
class AheadFile {
 public:
  ~AheadFile();  // removes the temporary unless it was adopted
  AheadFile(const AheadFile&) = delete;
  AheadFile& operator=(const AheadFile&) = delete;

  // Appends to the file; an error leaves it fit only to be let go.
  Status write(const void* data, size_t n);
  // Ends the file and starts its write-back.
  Status end();

 private:
  friend class ExportFolder;
  AheadFile() = default;
  struct State;
  std::shared_ptr<State> s_;
};

class ExportFolder {
 public:
  // Writes through `fs`, which must outlive the folder.
  explicit ExportFolder(FileSystem& fs);
  ~ExportFolder();  // waits for what is under way; discards what is not published
  ExportFolder(const ExportFolder&) = delete;
  ExportFolder& operator=(const ExportFolder&) = delete;

  // Creates the folder `path` with any missing parents and opens it. The error text names the
  // path and the system's reason.
  Status open(const std::string& path);

  // What the file system said of a name ahead of its record, so that the look-up, the costliest
  // step of a record whose file is there, overlaps with the records before it.
  struct Probe {
    bool done = false;
    bool again = false;  // the name was being written: ask again when its record comes
    uint64_t seq = 0;    // files created before the probe
    Status status;
    Entry entry;
  };
  // Asks the file system about `name` for a later lookUp(); any thread may call it, in any order.
  void probe(const std::string& name, Probe* p);

  // What `name` stands for. A file of this folder that is still being written or published
  // counts as a regular file of its size. An error when the system cannot tell. `p`, when given
  // and done, saves asking the system again unless a file of that name was created since.
  Status lookUp(const std::string& name, Entry* entry, const Probe* p = nullptr);

  // Starts the file `name` as a new temporary; `tag` comes back with it if it is not published.
  // Writing goes on in the background: a failure of create(), write() or finish() is reported by
  // publish() or publishAll(), and the temporary removed. Calls come from one thread only.
  void create(const std::string& name, std::string tag);
  // Appends to the file started by create().
  void write(const void* data, size_t n);
  // Ends the current file, which then waits to be published; `hash` is its contentHash(), when
  // the export compares content.
  void finish(uint64_t hash = 0);
  // Drops the current file and removes its temporary.
  void discard();

  // Starts a file written ahead on the calling thread, when more than `reserve` of the folder's
  // open files are free (so that the records being handled in order always find room) and the
  // system creates it; null otherwise. Any thread may call it.
  std::unique_ptr<AheadFile> startAhead(size_t reserve);
  // The open files the folder may hold at once.
  size_t openLimit() const;
  // Takes `file`, ended without error, as the file `name`, as finish() would after create(),
  // write() and finish(). Calls come from the thread that calls create().
  void adopt(std::unique_ptr<AheadFile> file, const std::string& name, std::string tag,
             uint64_t hash = 0);

  // Opens the file `name` of the folder for reading.
  Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader);

  // Whether the folder held nothing but temporaries when it was opened.
  bool heldNothing() const;

  // Appends to `failed` the files found since the last call that could not be published,
  // without waiting. Call it after each file.
  void publish(std::vector<Unpublished>* failed);
  // Makes every finished file durable and publishes it, waiting until all is done.
  void publishAll(std::vector<Unpublished>* failed);

  // Removes the named temporaries that processes no longer running left in this folder.
  void removeStaleTemporaries();

  // Files published so far, and the bytes they hold.
  uint64_t published() const;
  uint64_t publishedBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A hash of a file's bytes, fed in pieces from kHashStart, to compare a file this run is still
// writing with a later record of the same name.
inline constexpr uint64_t kHashStart = 0xcbf29ce484222325u;
uint64_t contentHash(uint64_t h, const void* data, size_t n);

// The number of files or bytes at which a batch is published. Each barrier costs a few
// milliseconds whatever the batch holds, so batches are large; the files stay open until they are
// published, so batches are also bounded by the files the process may open.
inline constexpr size_t kBatchFiles = 2048;
inline constexpr size_t kBatchBytes = 16u << 20;
// Files written ahead get an early barrier once this many bytes of them wait for one: some disks
// (virtual ones in particular) write only when flushed, and the barriers of the batches then find
// little left to do.
inline constexpr size_t kAheadSyncBytes = 8u << 20;
