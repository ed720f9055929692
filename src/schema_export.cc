// The export of one schema: count, folder, rows, and one file per attachment record.
#include <cstdlib>

#include "base64.h"
#include "export_attachment.h"
#include "fatal.h"
#include "file_writer.h"
#include "log.h"
#include "names.h"

namespace {

// Content is decoded and written in pieces of this many base64 bytes.
constexpr size_t kPiece = 1u << 20;

std::string quoted(PGconn* db, const std::string& schema) {
  std::string q;
  checkErr(quoteIdentifier(db, schema, &q));
  return q;
}

}  // namespace

std::string joinWhere(std::string_view quotedSchema) {
  std::string s(quotedSchema);
  return " from " + s + ".tb_files f join " + s +
         ".tb_allegati a on (a.guidfile = f.guid) where length(coalesce(a.estensionefile,''))>0 ";
}

int64_t ExportAttachment::countAttachment(const std::string& schema) {
  int64_t n = 0;
  checkErr(queryInt64(
      db.get(), "select count(*) as record_count " + joinWhere(quoted(db.get(), schema)), &n));
  return n;
}

void ExportAttachment::flush(ExportFolder& folder, const std::string& folderPath) {
  std::vector<Unpublished> failed;
  folder.flush(&failed);
  for (const Unpublished& u : failed) {
    if (u.taken) {
      logln({u.tag, "already exist. skipping."});
    } else {
      logf("Cannot write [%s]: %s", {folderPath + u.name, u.reason});
      ++recordsNotExported;
    }
  }
}

void ExportAttachment::writeRecord(ExportFolder& folder, const std::string& name,
                                   const std::string& path, const std::string& prefix,
                                   std::string_view content) {
  Status writing = folder.create(name, prefix);
  if (decoded_.size() < Base64Decoder::maxDecodedSize(kPiece)) {
    decoded_.resize(Base64Decoder::maxDecodedSize(kPiece));
  }
  Base64Decoder decoder;
  uint64_t len = 0;
  Status bad;
  for (size_t at = 0; at < content.size() && bad.ok(); at += kPiece) {
    size_t n = 0;
    bad = decoder.update(content.substr(at, kPiece), decoded_.data(), &n);
    len += n;
    // After a write error the decoding goes on, so the log still tells the length.
    if (bad.ok() && writing.ok()) writing = folder.write(decoded_.data(), n);
  }
  if (bad.ok()) bad = decoder.finish();
  if (!bad.ok()) {
    folder.discard();
    logln({prefix, "not valid base64:", bad.text() + ". skipping."});
    ++recordsNotExported;
    return;
  }
  logln({path, "len=", len});
  if (writing.ok()) writing = folder.finish();
  if (!writing.ok()) {
    logf("Cannot write [%s]: %s", {path, writing.text()});
    ++recordsNotExported;
  }
}

void ExportAttachment::saveAttachment(const std::string& schema) {
  logf("Exporting [%s]", {schema});
  std::string problem = nameProblem(schema, hostPlatform());
  if (!problem.empty()) {
    logf("Schema [%s] not exported: not a safe folder name (%s)", {printableName(schema), problem});
    ++schemasNotExported;
    return;
  }
  int64_t total = countAttachment(schema);
  logf("Schema [%s] has %d attachment record", {schema, total});

  const std::string folderPath = "attachment/" + schema + "/";
  ExportFolder folder;
  Status opened = folder.open(folderPath);
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    return;
  }

  RowStream rows(db.get());
  checkErr(rows.start("select a.guid, a.descrizione, a.estensionefile,f.dati " +
                      joinWhere(quoted(db.get(), schema)) + " order by f.guid "));
  // Files already written stay when the run ends on a database error, so the pending ones are
  // published before the fatal stop.
  auto check = [&](const Status& s) {
    if (!s.ok()) flush(folder, folderPath);
    checkErr(s);
  };
  int64_t counter = 0;
  for (;;) {
    bool more = false;
    check(rows.next(&more));
    if (!more) break;
    ++counter;
    NullText id, description, ext, content;
    check(rows.text(0, &id));
    check(rows.text(1, &description));
    check(rows.text(2, &ext));
    check(rows.text(3, &content));

    std::string name = std::string(id.value) + "." + std::string(ext.value);
    std::string path = folderPath + name;
    std::string prefix = formatMessage("%.5d/%.5d [%s] ", {counter, total, printableName(path)});
    problem = nameProblem(name, hostPlatform());
    if (!problem.empty()) {
      logln({prefix, "not a safe file name (" + problem + "). skipping."});
      ++recordsNotExported;
      continue;
    }
    std::string why;
    if (folder.taken(name, &why)) {
      if (why.empty()) {
        logln({prefix, "already exist. skipping."});
      } else {
        // Never written over, but not exported either.
        logln({prefix, "cannot tell whether it exists (" + why + "). skipping."});
        ++recordsNotExported;
      }
      continue;
    }
    if (!content.valid || content.value.empty()) continue;
    writeRecord(folder, name, path, prefix, content.value);
    if (folder.wantsFlush()) flush(folder, folderPath);
  }
  flush(folder, folderPath);
  folder.removeStaleTemporaries();
  logf("Export attachment [%s] terminato", {schema});
}
