// A record on its way through the export: the record as the server gave it, what the file
// system said of its name ahead of its turn, its turn for an open file, what was made of its
// content off the order of the records, and its place in the export order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "content_digest.h"
#include "export_folder.h"
#include "open_files.h"
#include "record.h"
#include "status.h"

// A record's content as RecordPreparer decoded it off the order of the records, for its decision:
// into a draft file, or only measured and compared with the file there.
struct Decoded {
  bool done = false;  // the content was decoded: into `file`, or to the error in `bad`
  Status bad;         // the content is not valid base64
  uint64_t size = 0;  // the decoded bytes
  Digest digest{};    // of them, when the export compares content and wrote a file
  std::unique_ptr<DraftFile> file;  // when the name was free and the file could be written
  std::string writeError;           // why it could not
  // The file that the look-up found, compared with the decoded bytes (when compared).
  enum Sameness { kNotCompared, kSame, kDiffers } sameness = kNotCompared;
  Status compareError;
};

// Owned by one thread at a time: its reader, a preparing thread, then the deciding thread.
struct WorkItem {
  Record record;
  ExportFolder::Probe probe;
  OpenTurn turn;  // its turn for an open file, when it has one
  Decoded decoded;
  int64_t counter = 0;  // its place in the export order, from 1
  size_t reader = 0;    // the fetch's reader that read it, on whose thread it is freed
};
