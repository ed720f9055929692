// The export run: the database connection and the operations that export every schema holding
// attachments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"

class ExportFolder;
struct Row;

struct ExportAttachment {
  PgConn db;  // absent until Export() opens it; kept open until the process ends

  // What a run could not export; any of them makes the exit status kExitIncomplete.
  int64_t schemasNotExported = 0;
  int64_t recordsNotExported = 0;

  // Opens the database, finds the qualifying schemas, exports each one in turn and logs the end
  // of the program. Returns the exit status; database errors end the process through checkErr.
  int Export();

  // The number of attachment records of `schema`.
  int64_t countAttachment(const std::string& schema);

  // Writes every attachment of `schema` that is not on disk yet into "attachment/<schema>/".
  void saveAttachment(const std::string& schema);

 private:
  void writeRecord(ExportFolder& folder, const std::string& name, const std::string& path,
                   const std::string& prefix, std::string_view content);
  // Publishes what is pending (waiting for it when `wait`) and logs what could not be.
  void flush(ExportFolder& folder, const std::string& folderPath, bool wait);
  void handleRecord(ExportFolder& folder, const std::string& folderPath, int64_t total,
                    const Row& row);

  std::vector<uint8_t> decoded_;  // decoding buffer of the worker, reused for every record
};

// The names of the schemas that hold both tb_files and tb_allegati, in the server's order.
std::vector<std::string> dbSchemas(PGconn* db);

// The FROM and WHERE clause shared by the count and the row query, for a schema name already
// quoted as an SQL identifier.
std::string joinWhere(std::string_view quotedSchema);
