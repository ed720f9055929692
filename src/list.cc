#include "list.h"

#include <memory>

#include "decide.h"
#include "fs.h"
#include "log.h"
#include "names.h"
#include "read_records.h"
#include "record_preparer.h"
#include "schema_folder.h"

namespace {

// What a run would write, added up over the schemas listed.
struct ListTotals {
  int64_t files = 0;
  uint64_t bytes = 0;
};

// Logs what a run would do with `schema`.
Status listSchema(PGconn* db, SchemaTransactions& transactions, const std::string& schema,
                  RunCounts* counts, ListTotals* totals) {
  if (!schemaNameSafe(schema)) {
    ++counts->schemasNotExported;
    return Status();
  }
  std::string q, snapshot;
  RETURN_IF_ERROR(quoteIdentifier(db, schema, &q));
  RETURN_IF_ERROR(transactions.sendCount(schema, q, false, nullptr, &snapshot));  // one connection
  int64_t total = 0;
  RETURN_IF_ERROR(transactions.receiveCount(&total));
  std::unique_ptr<Folder> folder;
  Status opened = hostFileSystem().openExisting(schemaFolderPath(schema), &folder);
  if (!opened.ok()) {  // what the run would meet, in the run's words
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++counts->schemasNotExported;
    return transactions.commit();
  }
  int64_t there = 0, toWrite = 0, refused = 0;
  uint64_t bytes = 0;
  auto count = [&](const Record& r) {
    std::string name = fileName(r.id, r.ext), why;
    // The run's own verdict on the name; a folder not made yet holds nothing.
    NameState state = nameState(
        name,
        [&](Entry* e) {
          *e = Entry{};
          return folder ? folder->lookUp(name, e) : Status();
        },
        &why);
    if (state == NameState::kUnsafe || state == NameState::kUnknown) {
      ++refused;  // the run names it and counts it as not exported
    } else if (state == NameState::kTaken) {
      ++there;
    } else if (r.storedLen > 0) {
      ++toWrite;
      bytes += r.bounds.most;  // at most 2 more than the truth
    }
    return true;
  };
  RETURN_IF_ERROR(readEachRecord(db, RecordQuery{q, false, true}, count));
  RETURN_IF_ERROR(transactions.commit());
  std::string line = formatMessage(
      "Schema [%s] has %d attachment record: %d already there, %d to write (about %d bytes)",
      {schema, total, there, toWrite, bytes});
  if (refused > 0) {
    line +=
        formatMessage(", %d not exported (an unsafe name, or a look-up that failed)", {refused});
    counts->records.notExported += refused;
  }
  logMessage(line);
  totals->files += toWrite;
  totals->bytes += bytes;
  return Status();
}

}  // namespace

Status listSchemas(PGconn* db, SchemaTransactions& transactions,
                   const std::vector<std::string>& schemas, RunCounts* counts) {
  ListTotals totals;
  for (const std::string& schema : schemas) {
    RETURN_IF_ERROR(listSchema(db, transactions, schema, counts, &totals));
  }
  uint64_t free = 0;
  Status s = hostFileSystem().freeSpace(&free);
  if (s.ok()) {
    logf("Total: %d to write (about %d bytes), %d bytes free", {totals.files, totals.bytes, free});
  } else {
    logf("Total: %d to write (about %d bytes), free space unknown (%s)",
         {totals.files, totals.bytes, s.text()});
  }
  logln({"Program terminated"});
  return Status();
}
