// The export run: the database connection and the operations that export every schema holding
// attachments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db.h"
#include "decide.h"
#include "export_folder.h"
#include "finishing.h"
#include "fs.h"
#include "ranges.h"

struct ExportAttachment {
  PgConn db;  // absent until Export() opens it; kept open until the process ends
  // How many connections fetch the rows of a schema at once, and the others than `db`: opened in
  // the background once `db` is, and taken (their error reported) when first needed.
  int jobs = 1;
  // Whether a file already there is compared byte for byte with its record.
  bool verify = false;
  // Only say what a run would write.
  bool list = false;
  // The patterns that choose the schemas (pg_dump's -n and -N).
  std::vector<std::string> include, exclude;
  std::vector<PgConn> extra;
  ConnSettings settings;
  std::thread connecting;
  std::vector<PgConn> connected;  // by `connecting`
  Status connectedStatus;

  ~ExportAttachment();

  // Schemas skipped whole, and what became of the records of the others. A schema or record
  // not exported makes the exit status kExitIncomplete.
  int64_t schemasNotExported = 0;
  ExportCounts counts;

  // Opens the database, finds the qualifying schemas, exports each one in turn and logs the end
  // of the program. Returns the exit status; database errors end the process through checkErr.
  int Export();

  // The number of attachment records of `schema`.
  int64_t countAttachment(const std::string& schema);

  // Writes every attachment of `schema` that is not on disk yet into "attachment/<schema>/".
  // With one connection, the transaction and count of `next` (null after the last) are sent as
  // soon as the rows of `schema` are read.
  void saveAttachment(const std::string& schema, const std::string* next);
  // The schema whose transaction and count were sent ahead on `db` and not read yet.
  std::string sentAhead;

  // What a run would write, added up over the schemas listed.
  struct ListTotals {
    int64_t files = 0;
    uint64_t bytes = 0;
  };
  // Logs what a run would do with `schema`, reading no content and writing nothing.
  void listAttachment(const std::string& schema, ListTotals* totals);

  // The schemas of `found` that the patterns choose, logged; a pattern that chooses none counts
  // in `patternsUnmatched`.
  std::vector<std::string> chooseSchemas(const std::vector<std::string>& found);
  int64_t patternsUnmatched = 0;

  // Begins the transaction of `schema` on `db`; with `share`, returns the snapshot that the other
  // connections can adopt (empty when the server cannot export it).
  std::string beginSchema(const std::string& schema, bool share);
  // The connections that read `schema`: `db` and, when `want` > 1, others that adopt `snapshot`;
  // fewer, with a line that says so, when the server refuses more.
  std::vector<PGconn*> shareSnapshot(const std::string& schema, const std::string& snapshot,
                                     size_t want);
  // The first line of the server's refusal of a connection, once it has refused one.
  std::string refused;
  // Begins the transaction of `schema` (quoted `q`) unless it was sent ahead, and sends its
  // count, which receiveInt64() then reads on `db`. Returns the snapshot to share (empty with
  // one connection).
  std::string sendCount(const std::string& schema, const std::string& q);
  // The connections that read the schema `q` in `snapshot`, and the ranges of its export order
  // that they take in turn.
  std::vector<PGconn*> readers(const std::string& schema, const std::string& q,
                               const std::string& snapshot,
                               std::vector<std::pair<std::string, std::string>>* ranges);

  // What the schemas share, started once per run: the threads that fetch, prepare and publish,
  // and the open files.
  RunPipeline pipeline{hostFileSystem()};
  FetchThreads fetchThreads;
  // The schemas still publishing their last files while the next one goes on.
  FinishingSchemas finishing{pipeline.threads};

  // Makes `extra` hold at least `n` open connections.
  Status takeExtra(size_t n);
};

// The names of the schemas that hold both tb_files and tb_allegati, in the server's order.
std::vector<std::string> dbSchemas(PGconn* db);

// The summary line of a run that exported `schemas` schemas in `seconds`.
std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds);
