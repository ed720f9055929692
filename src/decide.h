// The decisions on the records of one schema, in export order: each record's log line and count,
// and whether the file prepared for it is adopted or dropped. A file already there is judged,
// never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export_folder.h"
#include "work_item.h"

// What happened to the records of a run, for its summary.
struct ExportCounts {
  int64_t records = 0;      // rows handled
  int64_t written = 0;      // files written and published
  int64_t bytes = 0;        // the bytes those files hold
  int64_t existing = 0;     // skipped: a file was there already
  int64_t empty = 0;        // no content: nothing to write
  int64_t notExported = 0;  // refused or failed, each with its line on the log

  ExportCounts& operator+=(const ExportCounts& o);
};

// What a record's name comes to before its content is looked at, as a run and --list both see
// it: refused as unsafe, not known (the look-up failed), taken, or free.
enum class NameState { kUnsafe, kUnknown, kTaken, kFree };

// The state of `name`, asked of `lookUp` unless the name is unsafe; `*why` tells why for kUnsafe
// and kUnknown.
NameState nameState(const std::string& name, const std::function<Status(Entry*)>& lookUp,
                    std::string* why);

// One thread decides, in export order.
class RecordDecider {
 public:
  // Decides for `folder`, whose path is "attachment/<schema>/"; `total` is the count the progress
  // shows. With `verify`, a file there of the right size must have the record's bytes.
  RecordDecider(ExportFolder& folder, const std::string& schema, int64_t total, bool verify);

  // Decides one record, prepared (RecordPreparer::prepare) or read without content because
  // nothing of it was needed.
  void decide(WorkItem& row);

  // Once the folder has published every file adopted (ExportFolder::close): logs the files of
  // `failed`, which could not be, and counts what was written.
  void end(const std::vector<Unpublished>& failed);

  // Valid once end() has returned.
  const ExportCounts& counts() const { return counts_; }

 private:
  void decideTaken(const std::string& prefix, const std::string& name, const FolderEntry& entry,
                   const WorkItem& row);
  Status sameAsThere(const std::string& name, const FolderEntry& entry, const WorkItem& row,
                     bool* same);
  // A name taken by `entry`, for a record whose file has `size` bytes: not a file, another size,
  // or (with --verify) other bytes, as `sameAsThere` tells, is not exported; the same file is.
  void judgeThere(const std::string& prefix, const Entry& entry, uint64_t size,
                  const std::function<Status(bool*)>& sameAsThere);
  // The digest of the bytes of the file `name` there.
  Status digestThere(const std::string& name, Digest* digest);
  // A name found taken as its file was published (another program made it meanwhile): judged by
  // what is there, as a name found taken at its record's turn is.
  void judgeTakenAtPublish(const Unpublished& u);
  void report(const std::vector<Unpublished>& failed);
  void skipped(const std::string& prefix, const char* what, bool exported);

  ExportFolder& folder_;
  const std::string folderPath_;
  const int64_t total_;
  const bool verify_;
  ExportCounts counts_;
};
