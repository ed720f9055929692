// Run control: connection, schema discovery and the loop over the schemas.
#include "export_attachment.h"
#include "fatal.h"
#include "log.h"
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

int ExportAttachment::Export() {
  ConnSettings settings = connSettingsFromEnv(processEnv);
  if (settings.password) setSecret(*settings.password);
  checkErr(openDb(settings, &db));
  std::vector<std::string> schemas = dbSchemas(db.get());
  logf("Found %d schema with the needed tables: %s", {schemas.size(), schemas});
  for (const std::string& schema : schemas) saveAttachment(schema);
  bool complete = schemasNotExported == 0 && recordsNotExported == 0;
  if (!complete) {
    logf("Export incomplete: %d schema and %d attachment record not exported",
         {schemasNotExported, recordsNotExported});
  }
  logln({"Program terminated"});
  return complete ? kExitComplete : kExitIncomplete;
}
