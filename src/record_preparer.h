// The work on a record off the order of the records, so that the decisions in order only judge:
// the look-up of its name, and its content decoded, into a file of its own where the name is
// free, or compared with the file there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "export_folder.h"
#include "fs.h"
#include "work_item.h"

// The name of a record's file: "<attachment id>.<extension>".
std::string fileName(const NullText& id, const NullText& ext);

// Whether the quick check settles a record whose name is taken by `entry` without its content:
// nothing to compare (no content, or content that is not base64), or a regular file of a size
// that the record's stored length and first bytes allow (Record::bounds).
bool quickSkip(const Entry& entry, const Record& record);

// Content is decoded and written in pieces of this many base64 bytes.
inline constexpr size_t kPiece = 1u << 20;

// Any thread may call it, for different rows at once.
class RecordPreparer {
 public:
  // Prepares the records of `folder`; with `verify`, a file there is compared byte for byte.
  // Content is decoded in pieces of `piece` base64 bytes (tests make it small, so that a content
  // spans many pieces).
  RecordPreparer(ExportFolder& folder, bool verify, size_t piece = kPiece)
      : folder_(folder), verify_(verify), piece_(piece) {}

  // For a record read without its content: looks up its name, and says whether its content is
  // needed to write or judge it.
  bool inspect(WorkItem& row);

  // Measures the bounds of a row read with its content (Record::bounds) and looks up its name
  // unless done, then decodes its content into row.decoded: into a
  // file when the name is free (or under way, since the file there may yet be dropped), or
  // only its size, and with verify its comparison with the file there. Frees the content. Calls
  // `beforeWait` (if set) before it takes an open file, which may wait for other rows' decisions.
  // A turn (WorkItem::turn) that it does not need is left in the row. A row without a turn
  // returns false, untouched, when no open file can be spared: it waits for its turn then.
  bool prepare(WorkItem& row, const std::function<void()>& beforeWait = nullptr);

 private:
  void probe(WorkItem& row);
  // Decodes `content` into `out`, writing it to `file` and comparing it with `against` when
  // given, and with `digest` taking its digest; returns the error of writing.
  Status decode(std::string_view content, DraftFile* file, FileReader* against, bool digest,
                Decoded* out);

  ExportFolder& folder_;
  const bool verify_;
  const size_t piece_;
};
