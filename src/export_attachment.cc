// The export run: connection, schema discovery, the loop over the schemas, and the export of
// each schema: its snapshot, count and folder, then its records in export order, fetched over
// one or several connections, prepared off the order (names looked up, content decoded into
// files of their own), decided in order on this thread (each record's line, its count, its file
// adopted or dropped), and published durably.
#include "export_attachment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "decide.h"
#include "fatal.h"
#include "finishing.h"
#include "list.h"
#include "log.h"
#include "names.h"
#include "printable.h"
#include "schema_fetch.h"
#include "schema_folder.h"
#include "schema_patterns.h"
#include "settings.h"

Status dbSchemas(PGconn* db, std::vector<std::string>* schemas) {
  schemas->clear();
  RowStream rows(db);
  RETURN_IF_ERROR(rows.start(
      "SELECT table_schema, pg_catalog.count(*) FROM information_schema.tables WHERE table_name "
      "OPERATOR(pg_catalog.=) ANY ('{tb_files,tb_allegati}'::pg_catalog.name[]) GROUP BY 1 "
      "HAVING pg_catalog.count(*) OPERATOR(pg_catalog.=) 2"));
  for (;;) {
    bool more = false;
    RETURN_IF_ERROR(rows.next(&more));
    if (!more) return Status();
    NullText name;
    int64_t tables = 0;
    RETURN_IF_ERROR(rows.text(0, &name));
    RETURN_IF_ERROR(rows.int64(1, &tables));
    schemas->emplace_back(name.value);
  }
}

namespace {

// The attachments' table from which a schema's count is worth waiting for the counter.
constexpr uint64_t kCountApartBytes = 1u << 20;

// A pattern is the operator's input: one the server cannot read is a usage error, found before
// anything is exported. Sets `*bad` when one is.
Status checkOperatorPatterns(PGconn* db, const RunOptions& options, bool* bad) {
  *bad = false;
  for (const auto& [patterns, option] :
       {std::pair{&options.schemas, "-n"}, std::pair{&options.excluded, "-N"}}) {
    std::string pattern, why;
    RETURN_IF_ERROR(checkPatterns(db, *patterns, &pattern, &why));
    if (!pattern.empty()) {
      std::fprintf(stderr, "export-attachment: %s %s is not a pattern the server can read: %s\n",
                   option, printableName(pattern).c_str(), printableName(why).c_str());
      *bad = true;
      return Status();
    }
  }
  return Status();
}

}  // namespace

Status ExportAttachment::chooseSchemas(const std::vector<std::string>& found,
                                       std::vector<std::string>* chosen) {
  *chosen = found;
  if (options_.schemas.empty() && options_.excluded.empty()) return Status();
  SchemaSelection sel;
  RETURN_IF_ERROR(selectSchemas(db, found, options_.schemas, options_.excluded, &sel));
  logf("Selected %d schema: %s", {sel.chosen.size(), sel.chosen});
  for (const std::string& p : sel.unmatched) {
    logf("No schema with the needed tables matches [%s]", {p});
    ++counts_.patternsUnmatched;
  }
  *chosen = sel.chosen;
  return Status();
}

Status ExportAttachment::exportAll(const std::vector<std::string>& schemas,
                                   std::chrono::steady_clock::time_point started) {
  for (size_t i = 0; i < schemas.size(); ++i) {
    RETURN_IF_ERROR(saveAttachment(schemas[i], i + 1 < schemas.size() ? &schemas[i + 1] : nullptr));
  }
  pipeline_.finishing.waitAll(&counts_.records);
  if (!counts_.complete()) {
    logf("Export incomplete: %d schema and %d attachment record not exported",
         {counts_.schemasNotExported + counts_.patternsUnmatched, counts_.records.notExported});
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logMessage(summaryLine(
      counts_.records, static_cast<int64_t>(schemas.size()) - counts_.schemasNotExported, seconds));
  logln({"Program terminated"});
  return Status();
}

Status ExportAttachment::run(int* exitStatus) {
  *exitStatus = kExitComplete;
  auto started = std::chrono::steady_clock::now();
  ConnSettings settings = connSettingsFromEnv(processEnv);
  if (settings.password) setSecret(*settings.password);
  RETURN_IF_ERROR(connections_.open(settings));
  db = connections_.first();
  transactions_ = std::make_unique<SchemaTransactions>(db);
  bool badPattern = false;
  RETURN_IF_ERROR(checkOperatorPatterns(db, options_, &badPattern));
  if (badPattern) {
    *exitStatus = kExitUsage;
    return Status();
  }
  if (options_.jobs > 1) {
    if (options_.list) {
      logf("--list reads over one connection: --jobs %d is not used", {options_.jobs});
    } else {
      connections_.openOthers(static_cast<size_t>(options_.jobs) - 1);
    }
  }
  std::vector<std::string> found, schemas;
  RETURN_IF_ERROR(dbSchemas(db, &found));
  logf("Found %d schema with the needed tables: %s", {found.size(), found});
  RETURN_IF_ERROR(chooseSchemas(found, &schemas));
  RETURN_IF_ERROR(options_.list ? listSchemas(db, *transactions_, schemas, &counts_)
                                : exportAll(schemas, started));
  *exitStatus = counts_.complete() ? kExitComplete : kExitIncomplete;
  return Status();
}

int ExportAttachment::Export() {
  int exitStatus = kExitComplete;
  Status s = run(&exitStatus);
  if (s.ok()) return exitStatus;
  // A database error: the files of the records decided before it are still published and their
  // lines logged, then the panic line ends the process (the threads of the schema that failed
  // may still run: nothing is destroyed under them).
  pipeline_.finishing.waitEnded();
  checkErr(s);  // the fatal stop
  return kExitFatal;
}

Status ExportAttachment::countAttachment(const std::string& schema, int64_t* n) {
  (void)schema;  // its count is the one sent
  return transactions_->receiveCount(n);
}

Status ExportAttachment::logCount(const std::string& schema, int64_t* n) {
  RETURN_IF_ERROR(countAttachment(schema, n));
  logf("Schema [%s] has %d attachment record", {schema, *n});
  return Status();
}

PGconn* ExportAttachment::counterFor(const std::string& q) {
  // A counter not open yet is waited for only where the count takes long: a small schema's
  // count costs less than the wait (a rerun of 400 files took 1.2 x the time).
  if (!connections_.counterAtHand()) {
    bool large = false;
    if (!attachmentsAtLeast(db, q, kCountApartBytes, &large).ok() || !large) return nullptr;
  }
  return connections_.counter();
}

Status ExportAttachment::openSchemaFolder(const std::string& schema, ExportFolder* folder) {
  bool outOfHandles = false;
  Status opened = folder->open(schemaFolderPath(schema), &outOfHandles);
  // The folders of the schemas still finishing are open files too: under a low limit they end,
  // the oldest first, until this one opens.
  while (!opened.ok() && outOfHandles && pipeline_.finishing.endOne(&counts_.records)) {
    opened = folder->open(schemaFolderPath(schema), &outOfHandles);
  }
  return opened;
}

Status ExportAttachment::piecesOutOfLine(const std::string& schema, size_t* pieces) {
  // Read once, when the first schema needs them: a rerun that reads no content never does.
  if (!outOfLineRead_) RETURN_IF_ERROR(outOfLineSizes(db, &outOfLine_));
  outOfLineRead_ = true;
  auto stored = outOfLine_.find(schema);
  *pieces = stored == outOfLine_.end() ? 1 : rangesOutOfLine(stored->second);
  return Status();
}

Status ExportAttachment::planRead(const std::string& schema, bool mayWait, bool shared,
                                  FilesTable* files, bool* canWait, size_t* pieces) {
  *pieces = 1;
  // Over several connections the ranges need all the catalog says; a rerun over one needs only
  // whether the stored files can be found again, since without content it reads in one piece.
  if (shared || mayWait) RETURN_IF_ERROR(filesTable(db, schema, shared, files));
  *canWait = mayWait && files->physical;
  if (*canWait || options_.jobs != 1) return Status();
  RETURN_IF_ERROR(piecesOutOfLine(schema, pieces));
  if (*pieces > 1) RETURN_IF_ERROR(filesTable(db, schema, true, files));
  return Status();
}

Status ExportAttachment::saveAttachment(const std::string& schema, const std::string* next) {
  pipeline_.finishing.before(schema, &counts_.records);
  logf("Exporting [%s]", {schema});
  if (!schemaNameSafe(schema)) {
    ++counts_.schemasNotExported;
    return Status();
  }
  std::string q;
  RETURN_IF_ERROR(quoteIdentifier(db, schema, &q));
  // The server counts while the folder is made ready, and, on a connection of its own, while
  // the first rows come.
  std::string snapshot;
  PGconn* counter = transactions_->sentAhead(schema) ? nullptr : counterFor(q);
  RETURN_IF_ERROR(transactions_->sendCount(schema, q, options_.jobs > 1, counter, &snapshot));
  auto folder = std::make_unique<ExportFolder>(pipeline_.shared);
  Status opened = openSchemaFolder(schema, folder.get());
  int64_t total = 0;
  // A count on the counter is read once the rows are on their way.
  bool counted = !transactions_->countApart() || !opened.ok();
  if (counted) RETURN_IF_ERROR(logCount(schema, &total));
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++counts_.schemasNotExported;
    return transactions_->commit();
  }
  // Into a folder that held nothing every record needs its content, which then comes with it;
  // otherwise only the records whose file must be written or judged have it fetched.
  // With --verify every record's content is needed too, to compare it: it comes with the record,
  // in one query, rather than in a second query for each batch of records.
  bool mayWait = !folder->heldNothing() && !options_.verify;
  FilesTable files;
  bool canWait = false;
  size_t pieces = 1;
  RETURN_IF_ERROR(planRead(schema, mayWait, !snapshot.empty(), &files, &canWait, &pieces));

  std::vector<std::pair<std::string, std::string>> ranges;
  RETURN_IF_ERROR(cutRanges(db, q, files, snapshot, options_.jobs, pieces, &ranges));
  std::vector<PGconn*> conns;
  std::string refusal;
  RETURN_IF_ERROR(connections_.share(schema, snapshot,
                                     std::min(static_cast<size_t>(options_.jobs), ranges.size()),
                                     &conns, &refusal));
  auto f = std::make_unique<SchemaFetch>();
  RETURN_IF_ERROR(transactions_->ahead(options_.jobs == 1 ? next : nullptr, &f->ahead));
  f->start(pipeline_, *folder, options_.verify, conns,
           RecordQuery{q, !canWait, false, files.keysAlike}, std::move(ranges), total);
  Status s;
  if (!counted) {
    s = logCount(schema, &total);
    if (s.ok()) f->fetch->expect(static_cast<uint64_t>(std::max<int64_t>(total, 0)));
    // With one job the later counts are sent ahead: a descriptor more is one file less under a
    // low open-file limit.
    if (options_.jobs == 1) connections_.closeCounter();
  }
  if (!refusal.empty()) logMessage(refusal);
  auto decider = std::make_unique<RecordDecider>(*folder, schema, total, options_.verify);
  int64_t decided = 0;
  if (s.ok()) s = decideInOrder(*f->fetch, *decider, &decided);
  if (!s.ok()) {
    // The records decided before the error still have their files published, since files
    // written before it stay. The run ends the process after that, so the fetch is abandoned,
    // never destroyed: a connection that hangs cannot hold the process, and what its threads
    // may still use is left in place.
    f->fetch->abandon();
    (void)f.release();
    pipeline_.finishing.add(schema, std::move(folder), std::move(decider), false, false);
    return s;
  }
  f->fetch.reset();
  // The files are whole: the transactions can end while they are published.
  Status ended = transactions_->end(conns, *f->ahead);
  pipeline_.finishing.add(schema, std::move(folder), std::move(decider), true, ended.ok());
  return ended;
}
