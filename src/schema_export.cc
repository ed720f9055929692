// The export of one schema: count, folder, rows, and one file per attachment record.
//
// The rows are fetched on the calling thread while a worker thread handles each record in row
// order (name checks, existence check, decoding, log line, writing), so the log and the files are
// what handling the rows one after another gives, while fetching and writing overlap.
#include "schema_export.h"

#include <memory>

#include "base64.h"
#include "export_attachment.h"
#include "fatal.h"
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

ExportCounts& ExportCounts::operator+=(const ExportCounts& o) {
  records += o.records;
  written += o.written;
  bytes += o.bytes;
  existing += o.existing;
  empty += o.empty;
  notExported += o.notExported;
  return *this;
}

SchemaWriter::SchemaWriter(FileSystem& fs, std::string schema, int64_t total)
    : schema_(std::move(schema)),
      folderPath_("attachment/" + schema_ + "/"),
      total_(total),
      folder_(fs) {}

Status SchemaWriter::open() { return folder_.open(folderPath_); }

void SchemaWriter::report(const std::vector<Unpublished>& failed) {
  for (const Unpublished& u : failed) {
    if (u.taken) {
      logln({u.tag, "already exist. skipping."});
      ++counts_.existing;
    } else {
      logf("Cannot write [%s]: %s", {folderPath_ + u.name, u.reason});
      ++counts_.notExported;
    }
  }
}

void SchemaWriter::write(const std::string& name, const std::string& path,
                         const std::string& prefix, std::string_view content) {
  folder_.create(name, prefix);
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
    if (bad.ok()) folder_.write(decoded_.data(), n);
  }
  if (bad.ok()) bad = decoder.finish();
  if (!bad.ok()) {
    folder_.discard();
    logln({prefix, "not valid base64:", bad.text() + ". skipping."});
    ++counts_.notExported;
    return;
  }
  logln({path, "len=", len});
  folder_.finish();
}

void SchemaWriter::skipExisting(const std::string& prefix, const Entry& entry,
                                const NullText& content) {
  uint64_t want = 0;
  // Without valid content there is nothing to compare with.
  bool comparable =
      content.valid && !content.value.empty() && base64DecodedSize(content.value, &want).ok();
  if (!comparable) {
    logln({prefix, "already exist. skipping."});
    ++counts_.existing;
  } else if (entry.kind != Entry::kFile) {
    logln({prefix, "already exist and is not a regular file. skipping."});
    ++counts_.notExported;
  } else if (entry.size != want) {
    logln({prefix, "already exist with", entry.size, "bytes, not", std::to_string(want) + ".",
           "skipping."});
    ++counts_.notExported;
  } else {
    logln({prefix, "already exist. skipping."});
    ++counts_.existing;
  }
}

namespace {
std::string fileName(const NullText& id, const NullText& ext) {
  return std::string(id.value) + "." + std::string(ext.value);
}
}  // namespace

void SchemaWriter::probe(const NullText& id, const NullText& ext, ExportFolder::Probe* p) {
  std::string name = fileName(id, ext);
  // Only a name that is safe is ever shown to the file system.
  if (nameProblem(name, hostPlatform()).empty()) folder_.probe(name, p);
}

void SchemaWriter::record(int64_t counter, const NullText& id, const NullText& ext,
                          const NullText& content, const ExportFolder::Probe* p) {
  ++counts_.records;
  std::string name = fileName(id, ext);
  std::string path = folderPath_ + name;
  std::string prefix = formatMessage("%.5d/%.5d [%s] ", {counter, total_, printableName(path)});
  std::string problem = nameProblem(name, hostPlatform());
  if (!problem.empty()) {
    logln({prefix, "not a safe file name (" + problem + "). skipping."});
    ++counts_.notExported;
    return;
  }
  Entry entry;
  Status looked = folder_.lookUp(name, &entry, p);
  if (!looked.ok()) {
    // Never written over, but not exported either.
    logln({prefix, "cannot tell whether it exists (" + looked.text() + "). skipping."});
    ++counts_.notExported;
    return;
  }
  if (entry.kind != Entry::kMissing) {
    skipExisting(prefix, entry, content);
    return;
  }
  if (!content.valid || content.value.empty()) {
    ++counts_.empty;
    return;
  }
  write(name, path, prefix, content.value);
  std::vector<Unpublished> failed;
  folder_.publish(&failed);
  report(failed);
}

void SchemaWriter::finish(bool complete) {
  std::vector<Unpublished> failed;
  folder_.publishAll(&failed);
  report(failed);
  if (complete) folder_.removeStaleTemporaries();
  counts_.written = static_cast<int64_t>(folder_.published());
  counts_.bytes = static_cast<int64_t>(folder_.publishedBytes());
}

// One fetched row, owned until its record has been handled.
struct Row {
  PgResult result;
  std::string bytes[4];  // a column's bytes, when it is bytea
  NullText id, description, ext, content;
  int64_t counter = 0;
  ExportFolder::Probe probe;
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

  SchemaWriter writer(hostFileSystem(), schema, total);
  Status opened = writer.open();
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    return;
  }

  RowStream rows(db.get());
  checkErr(rows.start("select a.guid, a.descrizione, a.estensionefile,f.dati " +
                      joinWhere(quoted(db.get(), schema)) + " order by f.guid "));
  // Two stages after the fetching: one looks ahead at the names on disk, the other handles the
  // records in row order.
  Worker worker(kAheadBytes, kAheadBatches / 2);
  Worker lookAhead(kAheadBytes, kAheadBatches / 2);
  // Rows go on in small batches, so that a stream of small rows does not pay a thread hand-over
  // each.
  std::vector<std::shared_ptr<Row>> batch;
  size_t batchBytes = 0;
  auto handOver = [&] {
    if (batch.empty()) return;
    auto rows = std::make_shared<std::vector<std::shared_ptr<Row>>>(std::move(batch));
    lookAhead.submit(
        [&writer, &worker, rows, batchBytes] {
          for (const auto& row : *rows) writer.probe(row->id, row->ext, &row->probe);
          worker.submit(
              [&writer, rows] {
                LogBatch lines;
                for (const auto& row : *rows) {
                  writer.record(row->counter, row->id, row->ext, row->content, &row->probe);
                }
              },
              batchBytes);
        },
        batchBytes);
    batch.clear();
    batchBytes = 0;
  };
  auto finish = [&](bool complete) {
    handOver();
    lookAhead.drain();
    worker.submit([&] { writer.finish(complete); }, 0);
    worker.drain();
  };
  // On a database error the records fetched so far are still handled and published, since files
  // written before the error stay.
  auto check = [&](const Status& s) {
    if (!s.ok()) finish(false);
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
  finish(true);
  counts += writer.counts();
  logf("Export attachment [%s] terminato", {schema});
}
