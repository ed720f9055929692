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

std::vector<std::string> dbSchemas(PGconn* db) {
  std::vector<std::string> schemas;
  RowStream rows(db);
  checkErr(rows.start(
      "SELECT  table_schema, count(*)  FROM information_schema.tables where table_name in "
      "('tb_files','tb_allegati') group by 1 having count(*) =2"));
  for (;;) {
    bool more = false;
    checkErr(rows.next(&more));
    if (!more) break;
    NullText name;
    int64_t tables = 0;
    checkErr(rows.text(0, &name));
    checkErr(rows.int64(1, &tables));
    schemas.emplace_back(name.value);
  }
  return schemas;
}

std::string summaryLine(const ExportCounts& c, int64_t schemas, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  return formatMessage(
      "Summary: %d record in %d schema: %d written (%d bytes), %d already exist, %d empty, "
      "%d not exported; %s s",
      {c.records, schemas, c.written, c.bytes, c.existing, c.empty, c.notExported, time});
}

std::vector<std::string> ExportAttachment::chooseSchemas(const std::vector<std::string>& found) {
  if (include.empty() && exclude.empty()) return found;
  SchemaSelection sel;
  checkErr(selectSchemas(db.get(), found, include, exclude, &sel));
  logf("Selected %d schema: %s", {sel.chosen.size(), sel.chosen});
  for (const std::string& p : sel.unmatched) {
    logf("No schema with the needed tables matches [%s]", {p});
    ++patternsUnmatched;
  }
  return sel.chosen;
}

ExportAttachment::~ExportAttachment() {
  if (connecting.joinable()) connecting.join();
}

Status ExportAttachment::takeExtra(size_t n) {
  if (connecting.joinable()) {
    connecting.join();
    for (PgConn& c : connected) extra.push_back(std::move(c));
    connected.clear();
    if (!connectedStatus.ok()) return connectedStatus;
  }
  return openDbs(settings, n, &extra);
}

int ExportAttachment::Export() {
  auto started = std::chrono::steady_clock::now();
  settings = connSettingsFromEnv(processEnv);
  if (settings.password) setSecret(*settings.password);
  checkErr(openDb(settings, &db));
  if (jobs > 1) {
    // Each connection costs a round of authentication: the others open while the first works.
    connecting = std::thread(
        [this] { connectedStatus = openDbs(settings, static_cast<size_t>(jobs) - 1, &connected); });
  }
  // A pattern is the operator's input: one the server cannot read is a usage error, found before
  // anything is exported.
  for (const auto& [patterns, option] : {std::pair{&include, "-n"}, std::pair{&exclude, "-N"}}) {
    std::string bad, why;
    checkErr(checkPatterns(db.get(), *patterns, &bad, &why));
    if (!bad.empty()) {
      std::fprintf(stderr, "export-attachment: %s %s is not a pattern the server can read: %s\n",
                   option, printableName(bad).c_str(), printableName(why).c_str());
      return kExitUsage;
    }
  }
  if (list && jobs > 1) logf("--list reads over one connection: --jobs %d is not used", {jobs});
  std::vector<std::string> found = dbSchemas(db.get());
  logf("Found %d schema with the needed tables: %s", {found.size(), found});
  std::vector<std::string> schemas = chooseSchemas(found);
  if (list) {
    ListTotals totals;
    for (const std::string& schema : schemas) listAttachment(schema, &totals);
    uint64_t free = 0;
    Status s = hostFileSystem().freeSpace(&free);
    if (s.ok()) {
      logf("Total: %d to write (about %d bytes), %d bytes free",
           {totals.files, totals.bytes, free});
    } else {
      logf("Total: %d to write (about %d bytes), free space unknown (%s)",
           {totals.files, totals.bytes, s.text()});
    }
    logln({"Program terminated"});
    return patternsUnmatched == 0 && schemasNotExported == 0 ? kExitComplete : kExitIncomplete;
  }
  // On a database error the files decided before it are still published, and their lines
  // logged, before the panic line.
  setBeforeFatal([this] { finishing.waitEnded(); });
  for (size_t i = 0; i < schemas.size(); ++i) {
    saveAttachment(schemas[i], i + 1 < schemas.size() ? &schemas[i + 1] : nullptr);
  }
  finishing.waitAll(&counts);
  setBeforeFatal(nullptr);
  bool complete = schemasNotExported == 0 && counts.notExported == 0 && patternsUnmatched == 0;
  if (!complete) {
    logf("Export incomplete: %d schema and %d attachment record not exported",
         {schemasNotExported + patternsUnmatched, counts.notExported});
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logMessage(
      summaryLine(counts, static_cast<int64_t>(schemas.size()) - schemasNotExported, seconds));
  logln({"Program terminated"});
  return complete ? kExitComplete : kExitIncomplete;
}
