// Planning a run (--list): for each schema, how many of its records are already there and how
// many files of how many bytes a run would write, from the records and a look-up per name, with
// no content read and nothing created.
#include <memory>

#include "base64.h"
#include "export_attachment.h"
#include "fatal.h"
#include "log.h"
#include "names.h"
#include "prepare.h"

namespace {

// The bytes a record's content decodes to, as far as its stored length and head tell:
// the most its layout allows, which is at most 2 more than the truth.
uint64_t decodedEstimate(const Row& row) {
  if (row.storedLen <= 0) return 0;
  const SizeBounds& b = row.bounds;
  return b.kind == SizeBounds::kRange ? b.hi : static_cast<uint64_t>(row.storedLen) / 4 * 3;
}

}  // namespace

void ExportAttachment::listAttachment(const std::string& schema, ListTotals* totals) {
  std::string problem = nameProblem(schema, hostPlatform());
  if (!problem.empty()) {
    logf("Schema [%s] not exported: not a safe folder name (%s)", {schema, problem});
    ++schemasNotExported;
    return;
  }
  std::string q;
  checkErr(quoteIdentifier(db.get(), schema, &q));
  beginSchema(schema, false);  // one connection reads it
  int64_t total = countAttachment(schema);
  std::unique_ptr<Folder> folder;
  std::string path = "attachment/" + schema + "/";
  Status opened = hostFileSystem().openExisting(path, &folder);
  if (!opened.ok()) {  // what the run would meet, in the run's words
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    checkErr(execCommand(db.get(), "COMMIT"));
    return;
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
      bytes += decodedEstimate(*row);
    }
    return true;
  };
  RecordQuery query{q, false, true};
  checkErr(readRecords(
      db.get(), query, "", "", [](Row&) { return false; }, count));
  checkErr(execCommand(db.get(), "COMMIT"));
  logf("Schema [%s] has %d attachment record: %d already there, %d to write (about %d bytes)",
       {schema, total, there, toWrite, bytes});
  totals->files += toWrite;
  totals->bytes += bytes;
}
