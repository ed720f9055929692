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
#include <vector>

#include "base64.h"
#include "db.h"
#include "status.h"
#include "worker.h"

// The first bytes of a record's content that the record query reads when it leaves the content
// out: enough for two lines of the usual layouts (64 or 76 characters).
inline constexpr size_t kHeadBytes = 200;

// Content fetched apart from its record, shared by the records of one stored file.
struct FetchedContent {
  PgResult result;
  std::string bytes;  // a bytea column's bytes
  NullText value;
};

// One record, as the server gave it. Its text fields point into its own storage, so it stays
// where it was made.
struct Record {
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  PgResult result;  // the record as fetched with its content, one row
  // A column's bytes, when it is bytea or was copied out of its result.
  std::string idBytes, extBytes, contentBytes;
  NullText id, ext;
  NullText content;         // valid only when `hasContent`
  bool hasContent = false;  // `content` is the record's content (NULL reads as not valid)
  int64_t storedLen = -1;   // the content's stored length in bytes; -1 for NULL
  std::string head;         // its first kHeadBytes bytes (all of it when shorter)
  SizeBounds bounds;        // what `storedLen` and `head` tell of the decoded size
  std::string address;      // of its stored file ("tableoid ctid"), when read without content
  std::shared_ptr<FetchedContent> fetched;

  // Frees the content, keeping the other columns, once what was made of it stands for it.
  void dropContent();
};

// Where readRecords() puts the records it reads, and who decides which content is fetched.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // On the reading thread: the next `n` records are read into record(0) to record(n - 1).
  virtual void begin(size_t n) = 0;
  // On the reading thread or one of its helpers, once for each `i` of the records begun: the
  // empty record that record `i` is read into.
  virtual Record& record(size_t i) = 0;
  // On the thread that read record `i` without its content, right after: whether its content
  // is needed. Never called for records read with their content.
  virtual bool needsContent(size_t i) = 0;
  // On the reading thread, in export order: record `i` is complete. False stops the reading.
  virtual bool take(size_t i) = 0;
};

// What a record costs in memory beyond its content.
inline constexpr size_t kRecordOverhead = 2048;

// The weight of a record waiting in memory: every byte it holds (its content, id, extension,
// head and address) and what a record costs beyond them.
size_t recordWeight(const Record& record);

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

// Reads the records of recordQuery(q, lo, hi) over `conn`, inside the caller's transaction, into
// `sink`, which takes each one in export order. Without content, the sink says of each record
// (on this thread or on the `helpers`, several at once) whether its content is needed; that
// content is fetched in batches and the records are taken as it comes. The helpers are made as
// needed and stay the caller's, for its next reads; none runs a job once this returns.
Status readRecords(PGconn* conn, const RecordQuery& q, const std::string& lo, const std::string& hi,
                   RecordSink& sink, std::vector<std::unique_ptr<Worker>>& helpers);

// Reads the records of recordQuery(q, "", "") as readRecords() does, with no content ever
// fetched, and gives each one in export order to `each`, which returns false to stop.
Status readEachRecord(PGconn* conn, const RecordQuery& q,
                      const std::function<bool(const Record&)>& each);

// Whether the records of `schema` can be read without their content: its tb_files, and every
// table that inherits from it, must be a table whose rows can be found again by their table oid
// and ctid within the snapshot.
Status contentCanWait(PGconn* conn, const std::string& schema, bool* canWait);
