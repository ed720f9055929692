// Run control: connection, schema discovery and the loop over the schemas.
#include <chrono>
#include <cstdio>

#include "export_attachment.h"
#include "fatal.h"
#include "log.h"
#include "names.h"
#include "printable.h"
#include "schema_patterns.h"
#include "settings.h"

// Lists the schemas that hold both tables, in the order the server returns them, since the query
// asks for none. On an error the list may already hold the rows read so far.
Status dbSchemas(PGconn* db, std::vector<std::string>* schemas) {
  schemas->clear();
  RowStream rows(db);
  // Grouping by schema turns the two table names into a count: a schema with only one of them
  // counts 1 and is dropped. information_schema.tables shows only tables the connected role has
  // some right on, so other schemas are not found.
  RETURN_IF_ERROR(rows.start(
      "SELECT  table_schema, count(*)  FROM information_schema.tables where table_name in "
      "('tb_files','tb_allegati') group by 1 having count(*) =2"));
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

std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds) {
  char time[32];
  // snprintf cuts the text to fit the buffer rather than overrun it.
  std::snprintf(time, sizeof time, "%.1f", seconds);
  return formatMessage(
      "Summary: %d record in %d schema: %d written (%d bytes), %d already exist, %d empty, "
      "%d not exported; %s s",
      {c.records, schemas, c.written, c.bytes, c.existing, c.empty, c.notExported, time});
}

Status ExportAttachment::chooseSchemas(const std::vector<std::string>& found,
                                       std::vector<std::string>* chosen) {
  *chosen = found;
  // Without patterns every schema found is kept and the server is not asked.
  if (include.empty() && exclude.empty()) return Status();
  SchemaSelection sel;
  RETURN_IF_ERROR(selectSchemas(db.get(), found, include, exclude, &sel));
  logf("Selected %d schema: %s", {sel.chosen.size(), sel.chosen});
  // An unmatched -n pattern does not stop the run, but exportAll() adds it to the schemas it
  // reports as not exported.
  for (const std::string& p : sel.unmatched) {
    logf("No schema with the needed tables matches [%s]", {p});
    ++patternsUnmatched;
  }
  *chosen = sel.chosen;
  return Status();
}

// Destroying a std::thread that is still joinable terminates the process, so an early return from
// run() needs this join.
ExportAttachment::~ExportAttachment() {
  if (connecting.joinable()) connecting.join();
}

// The first call after run() started the thread joins it before touching `connected` and
// `connectedStatus`, which the thread writes without a lock. Later calls find it no longer
// joinable and go straight to openDbs().
Status ExportAttachment::takeExtra(size_t n) {
  if (connecting.joinable()) {
    connecting.join();
    // Connections that did open are kept in `extra` even when the status then reports an error.
    for (PgConn& c : connected) extra.push_back(std::move(c));
    connected.clear();
    if (!connectedStatus.ok()) return connectedStatus;
  }
  return openDbs(settings, n, &extra);
}

namespace {

// A pattern is the operator's input: one the server cannot read is a usage error, found before
// anything is exported. Sets `*bad` when one is.
Status checkOperatorPatterns(PGconn* db, const std::vector<std::string>& include,
                             const std::vector<std::string>& exclude, bool* bad) {
  *bad = false;
  // The -n patterns are checked before the -N ones, and the first bad one ends the check, so one
  // is reported per run.
  for (const auto& [patterns, option] : {std::pair{&include, "-n"}, std::pair{&exclude, "-N"}}) {
    std::string pattern, why;
    RETURN_IF_ERROR(checkPatterns(db, *patterns, &pattern, &why));
    if (!pattern.empty()) {
      std::fprintf(stderr, "export-attachment: %s %s is not a pattern the server can read: %s\n",
                   option, printableName(pattern).c_str(), printableName(why).c_str());
      *bad = true;
      // A bad pattern is told through `*bad`, not the status, which is kept for failures of the
      // asking itself.
      return Status();
    }
  }
  return Status();
}

}  // namespace

Status ExportAttachment::listAll(const std::vector<std::string>& schemas) {
  ListTotals totals;
  for (const std::string& schema : schemas) RETURN_IF_ERROR(listAttachment(schema, &totals));
  uint64_t free = 0;
  // Failing to read the free space does not fail the listing: the total is logged with the reason
  // instead.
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

Status ExportAttachment::exportAll(const std::vector<std::string>& schemas,
                                   std::chrono::steady_clock::time_point started) {
  for (size_t i = 0; i < schemas.size(); ++i) {
    // The following schema is passed along because, with one job, its count can be sent together
    // with this one's COMMIT. Of two schemas, the first gets the second's name and the last gets
    // null.
    RETURN_IF_ERROR(saveAttachment(schemas[i], i + 1 < schemas.size() ? &schemas[i + 1] : nullptr));
  }
  // Must precede complete() and the summary, which read the counts it is handed; the time measured
  // below thus includes this wait.
  finishing.waitAll(&counts);
  if (!complete()) {
    logf("Export incomplete: %d schema and %d attachment record not exported",
         {schemasNotExported + patternsUnmatched, counts.notExported});
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // With 5 schemas chosen and 2 skipped the line says 3. Unmatched patterns are not subtracted, as
  // they never added a schema.
  logMessage(
      summaryLine(counts, static_cast<int64_t>(schemas.size()) - schemasNotExported, seconds));
  logln({"Program terminated"});
  return Status();
}

// `*exitStatus` means something only when the returned status is ok: an error on the way leaves it
// at kExitComplete.
Status ExportAttachment::run(int* exitStatus) {
  *exitStatus = kExitComplete;
  auto started = std::chrono::steady_clock::now();
  settings = connSettingsFromEnv(processEnv);
  if (settings.password) setSecret(*settings.password);
  RETURN_IF_ERROR(openDb(settings, &db));
  bool badPattern = false;
  RETURN_IF_ERROR(checkOperatorPatterns(db.get(), include, exclude, &badPattern));
  if (badPattern) {
    *exitStatus = kExitUsage;
    return Status();
  }
  // The first connection counts as a job, so 4 jobs open 3 more here. Until takeExtra() joins the
  // thread, `settings` must not change, and `connected` and `connectedStatus` must not be touched.
  if (jobs > 1 && !list) {
    // Each connection costs a round of authentication: the others open while the first works.
    connecting = std::thread(
        [this] { connectedStatus = openDbs(settings, static_cast<size_t>(jobs) - 1, &connected); });
  }
  if (list && jobs > 1) logf("--list reads over one connection: --jobs %d is not used", {jobs});
  std::vector<std::string> found, schemas;
  RETURN_IF_ERROR(dbSchemas(db.get(), &found));
  logf("Found %d schema with the needed tables: %s", {found.size(), found});
  RETURN_IF_ERROR(chooseSchemas(found, &schemas));
  RETURN_IF_ERROR(list ? listAll(schemas) : exportAll(schemas, started));
  *exitStatus = complete() ? kExitComplete : kExitIncomplete;
  return Status();
}

int ExportAttachment::Export() {
  int exitStatus = kExitComplete;
  Status s = run(&exitStatus);
  if (s.ok()) return exitStatus;
  // A database error: the files of the records decided before it are still published and their
  // lines logged, then the panic line ends the process (the threads of the schema that failed
  // may still run: nothing is destroyed under them).
  finishing.waitEnded();
  checkErr(s);  // the fatal stop
  return kExitFatal;
}
