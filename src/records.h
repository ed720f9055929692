// The attachment records of one schema in export order, as the server gives them: the record
// query, read with each record's content or with only what the server knows of the content
// (its stored length and first bytes), and the content fetched afterwards, in the same snapshot,
// for the records that need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base64.h"
#include "content_digest.h"
#include "db.h"
#include "export_folder.h"
#include "status.h"

// The first bytes of a record's content that the record query reads when it leaves the content
// out: enough for two lines of the usual layouts (64 or 76 characters).
inline constexpr size_t kHeadBytes = 200;

// What was made of a record's content off the order of the records, for its decision.
struct Prepared {
  bool done = false;  // the content was decoded: into `file`, or to the error in `bad`
  Status bad;         // the content is not valid base64
  uint64_t size = 0;  // the decoded bytes
  Digest digest{};    // of them, when the export compares content and wrote a file
  std::unique_ptr<PreparedFile> file;  // when the name was free and the file could be written
  std::string writeError;              // why it could not
  // The file that the look-up found, compared with the decoded bytes (when compared).
  enum Sameness { kNotCompared, kSame, kDiffers } sameness = kNotCompared;
  Status compareError;
};

// Content fetched apart from its record, shared by the records of one stored file.
struct FetchedContent {
  PgResult result;
  std::string bytes;  // a bytea column's bytes
  NullText value;
};

// One record, owned until it has been decided.
struct Row {
  PgResult result;       // the record as fetched with its content, one row
  std::string bytes[4];  // a column's bytes, when it is bytea or was copied out of its result
  NullText id, description, ext;
  NullText content;         // valid only when `hasContent`
  bool hasContent = false;  // `content` is the record's content (NULL reads as not valid)
  int64_t storedLen = -1;   // the content's stored length in bytes; -1 for NULL
  std::string head;         // its first kHeadBytes bytes (all of it when shorter)
  SizeBounds bounds;        // what `storedLen` and `head` tell of the decoded size
  std::string address;      // of its stored file ("tableoid ctid"), when read without content
  std::shared_ptr<FetchedContent> fetched;
  int64_t counter = 0;  // its place in the export order, from 1
  int64_t turn = -1;    // its turn for an open file (OpenFileBudget), when it has one
  ExportFolder::Probe probe;
  Prepared prepared;

  // Frees the content, keeping the other columns, once `prepared` stands for it.
  void dropContent();
};

// What a row's result costs in memory beyond its content.
inline constexpr size_t kRowOverhead = 2048;

// The weight of a row waiting in memory: its content and what a row costs beyond it.
size_t rowWeight(const Row& row);

// The FROM and WHERE clause shared by the count and the row query, for a schema name already
// quoted as an SQL identifier.
std::string joinWhere(std::string_view quotedSchema);

// How the records of a schema are read.
struct RecordQuery {
  std::string quotedSchema;
  // Each record comes with its content; otherwise with its stored length, its first bytes and
  // (unless `neverContent`) the row of its stored file, and the content is fetched for the records
  // that need it.
  bool withContent = true;
  bool neverContent = false;  // no record will need its content
};

// The row query of the records of `q` whose stored file id is above `lo` and at most `hi` (SQL
// literals; an empty one is no bound), in export order: by stored file, then attachment id and
// extension, so that the order is the same whatever the server's plan.
std::string recordQuery(const RecordQuery& q, const std::string& lo, const std::string& hi);

// Reads the records of recordQuery(q, lo, hi) over `conn`, inside the caller's transaction, and
// hands each one in export order to `emit`, which returns false to stop the reading. Without
// content, `inspect` first sees every record (on this thread or a few helpers, several at once)
// and says whether its content is needed; that content is fetched in batches and the records go
// on as it comes. With content, `inspect` is not called.
Status readRecords(PGconn* conn, const RecordQuery& q, const std::string& lo, const std::string& hi,
                   const std::function<bool(Row&)>& inspect,
                   const std::function<bool(std::shared_ptr<Row>)>& emit);

// Whether the records of `schema` can be read without their content: its tb_files, and every
// table that inherits from it, must be a table whose rows can be found again by their table oid
// and ctid within the snapshot.
Status contentCanWait(PGconn* conn, const std::string& schema, bool* canWait);
