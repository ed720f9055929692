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

// A record's file written ahead of its turn, on the thread that fetched its row.
struct AheadWrite {
  bool done = false;  // the content was decoded: into `file`, or to the error in `bad`
  Status bad;         // the content is not valid base64
  uint64_t size = 0;  // the decoded bytes
  std::unique_ptr<AheadFile> file;
};

class SchemaWriter {
 public:
  // Writes into "attachment/<schema>/" through `fs`; `total` is the count the progress shows.
  SchemaWriter(FileSystem& fs, const std::string& schema, int64_t total);

  // Creates and opens the schema's folder.
  Status open();

  // Looks ahead at what is on disk under the name of a row that record() will handle later; may
  // run on another thread than record().
  void probe(const NullText& id, const NullText& ext, ExportFolder::Probe* p);

  // Ahead of record(), on any thread: when the probe `p` found no file under the row's name and
  // an open file can be spared, decodes `content` into a file of its own and sets `ahead->done`;
  // the content is then no longer needed. Otherwise leaves `ahead` as it was.
  void writeAhead(const NullText& id, const NullText& ext, const NullText& content,
                  const ExportFolder::Probe& p, AheadWrite* ahead);

  // Handles one row: `counter` is its place in the export order, from 1; `p` is its probe, if
  // it had one; `ahead`, when done, stands for the content.
  void record(int64_t counter, const NullText& id, const NullText& ext, const NullText& content,
              const ExportFolder::Probe* p = nullptr, AheadWrite* ahead = nullptr);

  // Publishes every file still under way and logs what could not be. When `complete`, removes
  // the temporaries that finished processes left in the folder.
  void finish(bool complete);

  // Valid once finish() has returned.
  const ExportCounts& counts() const { return counts_; }

 private:
  void write(const std::string& name, const std::string& path, const std::string& prefix,
             std::string_view content);
  void skipExisting(const std::string& prefix, const Entry& entry, const NullText& content,
                    const AheadWrite* ahead);
  void report(const std::vector<Unpublished>& failed);

  std::string folderPath_;
  int64_t total_;
  ExportFolder folder_;
  ExportCounts counts_;
  std::vector<uint8_t> decoded_;  // decoding buffer, reused for every record
};
