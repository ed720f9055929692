// The export run: the database connection and the operations that export every schema holding
// attachments.
//
// Threads. The run's own thread (the deciding thread) does all the database work but the
// reading of rows and decides every record in order. The run owns every other thread:
//   - `connecting`: opens the extra connections at the start (joined by takeExtra() or the
//     destructor);
//   - `fetchThreads`: one fetching thread per connection reading a schema's ranges, and the
//     preparing threads (look-ups, decoding into temporaries), lent to each schema's fetch,
//     which waits for their work before it is destroyed;
//   - `pipeline.threads`: the syncing thread (barriers), the publishing thread (names) and the
//     closing thread (published files closed, their room given back), shared by the folders;
//   - within readRecords(), a few helper threads per cursor, joined before it returns.
// Lock order (a lock is only ever taken while holding those before it in this list):
//   OrderedFetch::mu_, BatchPublisher::mu_, ExportFolder::earlyMu_, PublishThreads::mu_, then
//   the leaves: OpenFileBudget::mu_, NamesUnderWay::mu_, FinishingSchemas::mu_, Worker::mu_,
//   the log's locks (its batch lock before its output lock). No callback is called
//   with a leaf's lock held (OpenFileBudget calls `onWait` without it).
// Destruction: `finishing` first (it waits for every schema's last batch and its lines), then
// `fetchThreads` (each fetch has already drained its work), then `pipeline` (the publishing
// threads end before the budget they give room back to), then the connections. After a database
// error none of this runs: the fatal stop ends the process once the schemas still publishing
// have ended, since an abandoned fetch's threads may still be running.
#pragma once

#include <chrono>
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
  // of the program. Returns the exit status. A database error ends the process here, once the
  // schemas still publishing have ended: the one fatal path.
  int Export();

  // Sets `*n` to the number of attachment records of `schema`.
  Status countAttachment(const std::string& schema, int64_t* n);

  // Writes every attachment of `schema` that is not on disk yet into "attachment/<schema>/".
  // With one connection, the transaction and count of `next` (null after the last) are sent as
  // soon as the rows of `schema` are read. An error is a database error: the caller ends the run
  // (the threads of the schema's fetch may still be running then).
  Status saveAttachment(const std::string& schema, const std::string* next);
  // The schema whose transaction and count were sent ahead on `db` and not read yet.
  std::string sentAhead;

  // What a run would write, added up over the schemas listed.
  struct ListTotals {
    int64_t files = 0;
    uint64_t bytes = 0;
  };
  // Logs what a run would do with `schema`, reading no content and writing nothing.
  Status listAttachment(const std::string& schema, ListTotals* totals);

  // Sets `*chosen` to the schemas of `found` that the patterns choose, logged; a pattern that
  // chooses none counts in `patternsUnmatched`.
  Status chooseSchemas(const std::vector<std::string>& found, std::vector<std::string>* chosen);
  int64_t patternsUnmatched = 0;

  // Begins the transaction of `schema` on `db`; with `share`, sets `*snapshot` to the snapshot
  // that the other connections can adopt (empty when the server cannot export it).
  Status beginSchema(const std::string& schema, bool share, std::string* snapshot);
  // Sets `*conns` to the connections that read `schema`: `db` and, when `want` > 1, others that
  // adopt `snapshot`; fewer, with a line that says so, when the server refuses more.
  Status shareSnapshot(const std::string& schema, const std::string& snapshot, size_t want,
                       std::vector<PGconn*>* conns);
  // The first line of the server's refusal of a connection, once it has refused one.
  std::string refused;
  // Begins the transaction of `schema` (quoted `q`) unless it was sent ahead, and sends its
  // count, which receiveInt64() then reads on `db`. Sets `*snapshot` to the snapshot to share
  // (empty with one connection).
  Status sendCount(const std::string& schema, const std::string& q, std::string* snapshot);
  // Sets `*conns` to the connections that read the schema `q` in `snapshot`, and `*ranges` to
  // the ranges of its export order that they take in turn.
  Status readers(const std::string& schema, const std::string& q, const std::string& snapshot,
                 std::vector<std::pair<std::string, std::string>>* ranges,
                 std::vector<PGconn*>* conns);

  // What the schemas share, started once per run: the threads that fetch, prepare and publish,
  // and the open files.
  RunPipeline pipeline{hostFileSystem()};
  FetchThreads fetchThreads;
  // The schemas still publishing their last files while the next one goes on.
  FinishingSchemas finishing{pipeline.threads};

  // Makes `extra` hold at least `n` open connections.
  Status takeExtra(size_t n);

  // The steps of Export(): the whole run, sets `*exitStatus` unless a database error ends it;
  // --list over `schemas`; the export of `schemas` and the end lines.
  Status run(int* exitStatus);
  Status listAll(const std::vector<std::string>& schemas);
  Status exportAll(const std::vector<std::string>& schemas,
                   std::chrono::steady_clock::time_point started);
  // Whether every schema and record chosen was exported (or, with --list, could be).
  bool complete() const {
    return schemasNotExported == 0 && counts.notExported == 0 && patternsUnmatched == 0;
  }
};

// Sets `*schemas` to the names of the schemas that hold both tb_files and tb_allegati, in the
// server's order.
Status dbSchemas(PGconn* db, std::vector<std::string>* schemas);

// The summary line of a run that exported `schemas` schemas in `seconds`.
std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds);
