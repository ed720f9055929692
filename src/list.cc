// Planning a run (--list): for each schema, how many of its records are already there and how
// many files of how many bytes a run would write, from the records and a look-up per name, with
// no content read and nothing created.
#include <memory>

#include "base64.h"
#include "export_attachment.h"
#include "log.h"
#include "names.h"
#include "prepare.h"
#include "schema_folder.h"

Status ExportAttachment::listAttachment(const std::string& schema, ListTotals* totals) {
  if (!schemaNameSafe(schema)) {
    ++schemasNotExported;
    return Status();
  }
  std::string q, snapshot;
  RETURN_IF_ERROR(quoteIdentifier(db.get(), schema, &q));
  RETURN_IF_ERROR(beginSchema(schema, false, &snapshot));  // one connection reads it
  int64_t total = 0;
  RETURN_IF_ERROR(countAttachment(schema, &total));
  std::unique_ptr<Folder> folder;
  Status opened = hostFileSystem().openExisting(schemaFolderPath(schema), &folder);
  if (!opened.ok()) {  // what the run would meet, in the run's words
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    return execCommand(db.get(), "COMMIT");
  }
  int64_t there = 0, toWrite = 0;
  uint64_t bytes = 0;
  auto count = [&](std::shared_ptr<Row> row) {
    std::string name = fileName(row->id, row->ext);
    if (!nameProblem(name, hostPlatform()).empty()) return true;
    Entry entry;
    // A name that cannot be looked up is not written either.
    bool taken = folder && (!folder->lookUp(name, &entry).ok() || entry.kind != Entry::kMissing);
    if (taken) {
      ++there;
    } else if (row->storedLen > 0) {
      ++toWrite;
      bytes += row->bounds.most;  // at most 2 more than the truth
    }
    return true;
  };
  RecordQuery query{q, false, true};
  RETURN_IF_ERROR(readRecords(
      db.get(), query, "", "", [](Row&) { return false; }, count));
  RETURN_IF_ERROR(execCommand(db.get(), "COMMIT"));
  logf("Schema [%s] has %d attachment record: %d already there, %d to write (about %d bytes)",
       {schema, total, there, toWrite, bytes});
  totals->files += toWrite;
  totals->bytes += bytes;
  return Status();
}
