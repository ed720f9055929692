// The export run: the database handle and the operations that export every schema holding
// attachments. The threads it starts, their locks and their end are the pipeline's
// (pipeline.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connections.h"
#include "pipeline.h"
#include "run_counts.h"
#include "run_options.h"
#include "schema_transaction.h"
#include "status.h"

struct FilesTable;

// Only the thread that made it calls it.
class ExportAttachment {
 public:
  explicit ExportAttachment(RunOptions options) : options_(std::move(options)) {}
  ExportAttachment(const ExportAttachment&) = delete;
  ExportAttachment& operator=(const ExportAttachment&) = delete;

  // Opens the database, finds the qualifying schemas, exports each one in turn (or, with
  // --list, says what a run would write) and logs the end of the program. Returns the exit
  // status. A database error ends the process here, once the schemas still publishing have
  // ended: the one fatal path.
  int Export();

  // Sets `*n` to the number of attachment records of `schema`, whose count
  // SchemaTransactions::sendCount() has sent.
  Status countAttachment(const std::string& schema, int64_t* n);

  // Writes every attachment of `schema` that is not on disk yet into "attachment/<schema>/".
  // With one connection, the transaction and count of `next` (null after the last) are sent as
  // soon as the rows of `schema` are read. An error is a database error: the caller ends the run
  // (the threads of the schema's fetch may still be running then).
  Status saveAttachment(const std::string& schema, const std::string* next);

  PGconn* db = nullptr;  // absent until Export() opens it; kept open until the process ends

 private:
  // The steps of Export(): the whole run, which sets `*exitStatus` unless a database error
  // ends it; the export of `schemas` and its end lines.
  Status run(int* exitStatus);
  Status exportAll(const std::vector<std::string>& schemas,
                   std::chrono::steady_clock::time_point started);
  // The connection to count the schema quoted `q` on while its rows come; null: the first.
  PGconn* counterFor(const std::string& q);
  // Opens `folder`, "attachment/<schema>/"; the error is the folder's.
  Status openSchemaFolder(const std::string& schema, ExportFolder* folder);
  // countAttachment(), and the line that gives the count.
  Status logCount(const std::string& schema, int64_t* n);
  // Sets `*pieces` to the statements that one connection reads the content of `schema` in, from
  // what its stored files keep out of line.
  Status piecesOutOfLine(const std::string& schema, size_t* pieces);
  // Sets what the catalog says of the stored files of `schema` that the read needs (`*files`),
  // whether the records are read without their content (`*canWait`, where `mayWait`), and the
  // statements of one connection (`*pieces`); `shared`: the rows come over several connections.
  Status planRead(const std::string& schema, bool mayWait, bool shared, FilesTable* files,
                  bool* canWait, size_t* pieces);
  // Sets `*chosen` to the schemas of `found` that the patterns choose, logged.
  Status chooseSchemas(const std::vector<std::string>& found, std::vector<std::string>* chosen);

  const RunOptions options_;
  Connections connections_;
  std::unique_ptr<SchemaTransactions> transactions_;  // once `db` is open
  RunCounts counts_;
  // With one job, what each schema's stored files keep out of line (outOfLineSizes), once read.
  std::map<std::string, int64_t> outOfLine_;
  bool outOfLineRead_ = false;
  Pipeline pipeline_{hostFileSystem()};  // last: destroyed first
};

// Sets `*schemas` to the names of the schemas that hold both tb_files and tb_allegati, in the
// server's order.
Status dbSchemas(PGconn* db, std::vector<std::string>* schemas);
