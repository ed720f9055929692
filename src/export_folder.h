// One folder of the export tree: what its names stand for, the draft files written for it off the
// order of the records (draft_files.h), and the records' decisions to adopt them. No file is ever
// visible under its final name before it is whole and durable, and no existing file is ever
// replaced; the same code serves every platform, which is reached through FileSystem (fs.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch_publisher.h"
#include "content_digest.h"
#include "draft_files.h"
#include "fs.h"
#include "name_filter.h"
#include "names_under_way.h"
#include "open_files.h"
#include "status.h"

// What a run's folders share: the file system, the open files the run may hold, and the threads
// that publish. The threads are declared last, so that they end before the budget that they give
// room back to is destroyed.
struct FolderShared {
  // `gatherMs` as for PublishThreads.
  explicit FolderShared(FileSystem& fs, int gatherMs = PublishThreads::kGatherMs);
  FileSystem& fs;
  OpenFileBudget budget;
  PublishThreads threads;
};

class ExportFolder {
 public:
  // Writes through what the run's folders share, which must outlive the folder.
  explicit ExportFolder(FolderShared& shared);
  ~ExportFolder();  // waits for what is under way; drops what is not published
  ExportFolder(const ExportFolder&) = delete;
  ExportFolder& operator=(const ExportFolder&) = delete;

  // Creates the folder `path` with any missing parents and opens it. The error text names the
  // path and the system's reason; `*outOfHandles`, when asked, says that it was the limit on
  // open files.
  Status open(const std::string& path, bool* outOfHandles = nullptr);

  // What the file system said of a name ahead of its record, so that the look-up, the costliest
  // step of a record whose file is there, overlaps with the records before it.
  struct Probe {
    bool done = false;
    bool again = false;  // the name was under way: ask again when its record comes
    uint64_t seq = 0;    // creations before the probe
    Status status;
    FolderEntry entry;
  };
  // Any thread, in any order: asks the file system about `name` for a later lookUp().
  void probe(const std::string& name, Probe* p);

  // On the deciding thread: what `name` stands for. A file of this folder that is under way
  // counts as a regular file of its size. An error when the system cannot tell. `p`, when done,
  // saves asking the system again unless a file of that name was created since.
  Status lookUp(const std::string& name, FolderEntry* entry, const Probe* p = nullptr);

  // Any thread: a new file of the folder, as DraftFiles::start() makes it.
  Status startFile(OpenTurn turn, std::unique_ptr<DraftFile>* file) {
    return drafts_->start(std::move(turn), file);
  }

  // On the deciding thread: `file`, ended without error, is published as `name` in a later batch;
  // `tag` is the log prefix of its record, `record` the record's place in the export order (from
  // 1), and `digest` the digest of its bytes, when content is compared.
  void adopt(std::unique_ptr<DraftFile> file, const std::string& name, std::string tag,
             uint64_t record, const Digest& digest);

  // Moves into `failed` the files found since the last call that could not be published, without
  // waiting.
  void collectFailures(std::vector<Unpublished>* failed);
  // On the deciding thread, after the last adopt(): makes every adopted file durable and
  // publishes it, without waiting; `done` runs on the syncing thread once all are done with,
  // given the failures not collected before. The names are made durable once the folder is
  // destroyed, on the syncing thread.
  void close(std::function<void(const std::vector<Unpublished>&)> done);

  // Removes the named temporaries that were in this folder when it was opened and whose
  // processes no longer run.
  void removeStaleTemporaries();

  // What the file system holds under `name` now, whatever this run is writing.
  Status lookUpOnDisk(const std::string& name, Entry* entry);

  // Opens the file `name` of the folder for reading.
  Status openRead(const std::string& name, std::unique_ptr<FileReader>* reader);

  // Whether the folder held nothing but temporaries when it was opened.
  bool heldNothing() const { return made_ != nullptr; }

  // The open files the run may hold at once.
  size_t openLimit() const { return shared_.budget.limit(); }

  // Files published so far, and the bytes they hold.
  uint64_t published() const;
  uint64_t publishedBytes() const;
  // Files adopted and not yet handed to a barrier (BatchPublisher::gathered).
  size_t gathered() const;

 private:
  // What the folder holds under `name`, whose key is `k`, asked of the file system unless the
  // filter knows it cannot be there.
  Status ask(const std::string& name, const std::string& k, FolderEntry* entry);
  // `name` as the folder takes it: two names that differ only in letter case are one where the
  // folder ignores case.
  std::string key(const std::string& name) const;
  // The temporaries listed since open(), once the list is done.
  Status listedTemporaries(std::vector<std::string>* names);

  FolderShared& shared_;
  bool foldsCase_ = false;  // set by open(), before any other use
  std::unique_ptr<Folder> folder_;
  std::unique_ptr<NameFilter> made_;  // when the folder held nothing at first
  // The temporaries in the folder when it was opened, listed on the closing thread while the
  // export goes on: a folder of a million files takes most of a second to list, which the end
  // of every complete schema waited for.
  struct Temporaries;
  std::shared_ptr<Temporaries> temporaries_;
  NamesUnderWay names_;
  // Last, each after what it uses: their threads stop using the rest first.
  std::unique_ptr<BatchPublisher> publisher_;
  std::unique_ptr<DraftFiles> drafts_;
};
