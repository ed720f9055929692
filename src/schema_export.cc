// The export of one schema: count, folder, rows, and one file per attachment record.
//
// The rows are fetched on the calling thread while a worker thread handles each record in row
// order (name checks, existence check, decoding, log line, writing), so the log and the files are
// what handling the rows one after another gives, while fetching and writing overlap.
#include <memory>

#include "base64.h"
#include "export_attachment.h"
#include "fatal.h"
#include "file_writer.h"
#include "log.h"
#include "names.h"
#include "worker.h"

namespace {

// Content is decoded and written in pieces of this many base64 bytes.
constexpr size_t kPiece = 1u << 20;
// Rows fetched ahead of the worker: few enough to keep memory small, enough to keep it busy.
constexpr size_t kAheadBytes = 2u << 20;
constexpr size_t kAheadBatches = 32;
constexpr size_t kBatchRows = 64;
constexpr size_t kBatchRowBytes = 256u << 10;
constexpr size_t kRowOverhead = 256;  // weight of a row beyond its content

std::string quoted(PGconn* db, const std::string& schema) {
  std::string q;
  checkErr(quoteIdentifier(db, schema, &q));
  return q;
}

}  // namespace

// One fetched row, owned until its record has been handled.
struct Row {
  PgResult result;
  std::string bytes[4];  // a column's bytes, when it is bytea
  NullText id, description, ext, content;
  int64_t counter = 0;
};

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

void ExportAttachment::flush(ExportFolder& folder, const std::string& folderPath, bool wait) {
  std::vector<Unpublished> failed;
  if (wait) {
    folder.publishAll(&failed);
  } else {
    folder.publish(&failed);
  }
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

void ExportAttachment::handleRecord(ExportFolder& folder, const std::string& folderPath,
                                    int64_t total, const Row& row) {
  std::string name = std::string(row.id.value) + "." + std::string(row.ext.value);
  std::string path = folderPath + name;
  std::string prefix = formatMessage("%.5d/%.5d [%s] ", {row.counter, total, printableName(path)});
  std::string problem = nameProblem(name, hostPlatform());
  if (!problem.empty()) {
    logln({prefix, "not a safe file name (" + problem + "). skipping."});
    ++recordsNotExported;
    return;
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
    return;
  }
  if (!row.content.valid || row.content.value.empty()) return;
  writeRecord(folder, name, path, prefix, row.content.value);
  flush(folder, folderPath, false);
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
  Worker worker(kAheadBytes, kAheadBatches);
  // On a database error the records fetched so far are still handled and published, since files
  // written before the error stay.
  // Rows go to the worker in small batches, so that a stream of small rows does not pay a
  // thread hand-over each.
  std::vector<std::shared_ptr<Row>> batch;
  size_t batchBytes = 0;
  auto handOver = [&] {
    if (batch.empty()) return;
    worker.submit(
        [this, &folder, &folderPath, total, b = std::move(batch)] {
          LogBatch lines;
          for (const auto& row : b) handleRecord(folder, folderPath, total, *row);
        },
        batchBytes);
    batch.clear();
    batchBytes = 0;
  };
  auto check = [&](const Status& s) {
    if (!s.ok()) {
      handOver();
      worker.submit([&] { flush(folder, folderPath, true); }, 0);
      worker.drain();
    }
    checkErr(s);
  };
  int64_t counter = 0;
  for (;;) {
    bool more = false;
    check(rows.next(&more));
    if (!more) break;
    auto row = std::make_shared<Row>();
    row->counter = ++counter;
    row->result = rows.takeRow();
    const PGresult* r = row->result.get();
    check(columnText(r, 0, &row->id, &row->bytes[0]));
    check(columnText(r, 1, &row->description, &row->bytes[1]));
    check(columnText(r, 2, &row->ext, &row->bytes[2]));
    check(columnText(r, 3, &row->content, &row->bytes[3]));
    batchBytes += row->content.value.size() + kRowOverhead;
    batch.push_back(std::move(row));
    if (batch.size() >= kBatchRows || batchBytes >= kBatchRowBytes) handOver();
  }
  handOver();
  worker.submit(
      [&] {
        flush(folder, folderPath, true);
        folder.removeStaleTemporaries();
      },
      0);
  worker.drain();
  logf("Export attachment [%s] terminato", {schema});
}
