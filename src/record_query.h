// The SQL that reads a schema's attachment records in export order, and what the catalog says of
// how they can be read.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "status.h"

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
  // The bounds of a range hold for the attachments' reference to the stored file as well
  // (FilesTable::keysAlike).
  bool boundReferences = false;
};

// The row query of the records of `q` whose stored file id is above `lo` and at most `hi` (SQL
// literals; an empty one is no bound), in export order: by stored file, then attachment id and
// extension, so that the order is the same whatever the server's plan. With
// `q.boundReferences`, the attachments are bounded by their reference too: the same records,
// and the server no longer joins every attachment for each range (without an index on the
// reference, each of 16 ranges of 1,000,000 records took twice the time to its first row).
std::string recordQuery(const RecordQuery& q, const std::string& lo, const std::string& hi);

// Whether recordQuery(q, lo, hi) bounds the attachments by their reference as well.
bool boundsReferences(const RecordQuery& q, const std::string& lo, const std::string& hi);

// What the catalog says of the stored files' table of a schema.
struct FilesTable {
  // It, and every table that inherits from it, is a plain, partitioned or materialized table: one
  // whose rows can be found again by their table oid and ctid within the snapshot (so the
  // records can be read without their content), and that can be sampled.
  bool physical = false;
  int64_t pages = 0;  // their pages, all together
  // The stored file id (tb_files.guid) and the attachments' reference to it
  // (tb_allegati.guidfile) are of one type and one collation, and the attachments' table and
  // its heirs are plain, partitioned or materialized tables: two values equal in the join are on
  // the same side of any bound. Of two types, they can differ (a char(n) id compares without its
  // trailing blanks, a text reference with them); so can a foreign server, which compares by its
  // own collations, behind a foreign table or a view.
  bool keysAlike = false;
};

// Sets `*t` to what the catalog says of the tb_files of `schema`: whether it is `physical`, and,
// with `forRanges`, its `pages` and whether `keysAlike`, which only cutting the records into
// ranges needs (and which cost a rerun of 400 records about a millisecond more).
Status filesTable(PGconn* conn, const std::string& schema, bool forRanges, FilesTable* t);

// Sets `*sizes` to the bytes that the stored files' table of each schema keeps out of line (its
// TOAST table), as the server's statistics last measured them, for every schema whose tb_files
// has any: one query for the whole run. A hint for how the content is read, never a count: a
// table never vacuumed has no size yet, and the tables that inherit from it are left out.
Status outOfLineSizes(PGconn* conn, std::map<std::string, int64_t>* sizes);
