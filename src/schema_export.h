// The records of one schema handled in export order: the name checks, the look-up of what is on
// disk, the decoding, the log lines and the writing of one file per record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "file_writer.h"
#include "fs.h"
#include "records.h"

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

// Whether the quick check settles a record whose name is taken by `entry` without its content:
// nothing to compare (no content, or content that is not base64), or a regular file of a size
// that the content's stored length `storedLen` and first bytes `head` allow.
bool quickSkip(const Entry& entry, int64_t storedLen, std::string_view head);

// The records of one schema, decided in export order. Which thread may call what is said on
// each function.
class SchemaWriter {
 public:
  // Writes into "attachment/<schema>/" through `fs`; `total` is the count the progress shows.
  // With `verify`, a file already there is compared byte for byte with its record's content.
  SchemaWriter(FileSystem& fs, const std::string& schema, int64_t total, bool verify);

  // Creates and opens the schema's folder.
  Status open();

  // Whether the folder held nothing when it was opened: then every record is all but sure to
  // need its content.
  bool heldNothing() const { return folder_.heldNothing(); }

  // On the thread that reads a record without its content, ahead of record(): looks up the
  // record's name and says whether its content is needed to decide it.
  bool inspect(Row& row);

  // Ahead of record(), on any thread: looks up what is on disk under the row's name.
  void probe(Row& row);

  // Ahead of record(), on any thread, once probed: when the name is free and an open file can
  // be spared, decodes the content into a file of its own and sets `row.ahead.done`; the content
  // is then no longer needed. Otherwise leaves the row as it was.
  void writeAhead(Row& row);

  // Decides one record, in export order, on one thread: its log line, its count, and whether a
  // file is written for it.
  void record(Row& row);

  // Publishes every file still under way and logs what could not be. When `complete`, removes
  // the temporaries that finished processes left in the folder. On the thread of record().
  void finish(bool complete);

  // Valid once finish() has returned.
  const ExportCounts& counts() const { return counts_; }

 private:
  void write(const std::string& name, const std::string& path, const std::string& prefix,
             std::string_view content);
  void decideTaken(const std::string& prefix, const std::string& name, const Entry& entry,
                   const Row& row);
  Status sameContent(const std::string& name, const Entry& entry, const Row& row, bool* same);
  void report(const std::vector<Unpublished>& failed);

  std::string folderPath_;
  int64_t total_;
  bool verify_;
  ExportFolder folder_;
  ExportCounts counts_;
  std::vector<uint8_t> decoded_;  // decoding buffer of record(), reused for every record
};
