// The export of one schema: count, folder, rows, and one file per attachment record.
//
// The rows are fetched on the calling thread (or, with several jobs, over several connections,
// their files written ahead) while a worker thread handles each record in row order (name checks,
// existence check, decoding, log line, writing), so the log and the files are what handling the
// rows one after another gives, while fetching and writing overlap.
#include "schema_export.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "base64.h"
#include "export_attachment.h"
#include "fatal.h"
#include "log.h"
#include "names.h"
#include "ranges.h"
#include "worker.h"

namespace {

// Content is decoded and written in pieces of this many base64 bytes.
constexpr size_t kPiece = 1u << 20;
// Rows fetched ahead of the worker: few enough to keep memory small, enough to keep it busy.
constexpr size_t kAheadBytes = 2u << 20;
constexpr size_t kAheadBatches = 32;
constexpr size_t kBatchRows = 64;
constexpr size_t kBatchRowBytes = 256u << 10;
// Ranges per connection, and the rows that may wait per range for the ones before it.
constexpr size_t kRangesPerJob = 4;
constexpr size_t kRangeBufferBytes = 4u << 20;

std::string quoted(PGconn* db, const std::string& schema) {
  std::string q;
  checkErr(quoteIdentifier(db, schema, &q));
  return q;
}

// The file name of a record: "<attachment id>.<extension>".
std::string fileName(const NullText& id, const NullText& ext) {
  return std::string(id.value) + "." + std::string(ext.value);
}

// Decodes base64 `content` piece by piece into `buffer`, handing each piece to `sink`, which
// returns false to stop; `*stopped` then says so. Sets `*len` to the bytes decoded and returns
// the decoding error, if any.
Status decodeInPieces(std::string_view content, std::vector<uint8_t>* buffer,
                      const std::function<bool(const uint8_t*, size_t)>& sink, uint64_t* len,
                      bool* stopped) {
  size_t need = Base64Decoder::maxDecodedSize(std::min(kPiece, content.size()));
  if (buffer->size() < need) buffer->resize(need);
  Base64Decoder decoder;
  *len = 0;
  *stopped = false;
  for (size_t at = 0; at < content.size(); at += kPiece) {
    size_t n = 0;
    Status bad = decoder.update(content.substr(at, kPiece), buffer->data(), &n);
    *len += n;
    if (!bad.ok()) return bad;
    if (!sink(buffer->data(), n)) {
      *stopped = true;
      return Status();
    }
  }
  return decoder.finish();
}

// Ends the transaction of a schema on `conn`.
void commit(PGconn* conn) { checkErr(execCommand(conn, "COMMIT")); }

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

SchemaWriter::SchemaWriter(FileSystem& fs, const std::string& schema, int64_t total)
    : folderPath_("attachment/" + schema + "/"), total_(total), folder_(fs) {}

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
  uint64_t len = 0;
  bool stopped = false;
  Status bad = decodeInPieces(
      content, &decoded_,
      [&](const uint8_t* data, size_t n) {
        folder_.write(data, n);  // failures come back when the file is published
        return true;
      },
      &len, &stopped);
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
                                const NullText& content, const AheadWrite* ahead) {
  uint64_t want = 0;
  // Without valid content there is nothing to compare with.
  bool comparable;
  if (ahead != nullptr && ahead->done) {
    comparable = ahead->bad.ok();
    want = ahead->size;
  } else {
    comparable =
        content.valid && !content.value.empty() && base64DecodedSize(content.value, &want).ok();
  }
  if (!comparable || (entry.kind == Entry::kFile && entry.size == want)) {
    logln({prefix, "already exist. skipping."});
    ++counts_.existing;
  } else if (entry.kind != Entry::kFile) {
    logln({prefix, "already exist and is not a regular file. skipping."});
    ++counts_.notExported;
  } else {
    logln({prefix, "already exist with", entry.size, "bytes, not", std::to_string(want) + ".",
           "skipping."});
    ++counts_.notExported;
  }
}

void SchemaWriter::probe(const NullText& id, const NullText& ext, ExportFolder::Probe* p) {
  std::string name = fileName(id, ext);
  // Only a name that is safe is ever shown to the file system.
  if (nameProblem(name, hostPlatform()).empty()) folder_.probe(name, p);
}

void SchemaWriter::writeAhead(const NullText& id, const NullText& ext, const NullText& content,
                              const ExportFolder::Probe& p, AheadWrite* ahead) {
  if (!p.done || p.again || !p.status.ok() || p.entry.kind != Entry::kMissing) return;
  if (!content.valid || content.value.empty()) return;
  if (!nameProblem(fileName(id, ext), hostPlatform()).empty()) return;
  // Half the open files stay for the records handled in order, which then never wait on files
  // whose records come after theirs.
  std::unique_ptr<AheadFile> file = folder_.startAhead(folder_.openLimit() / 2);
  if (!file) return;
  std::vector<uint8_t> out;
  uint64_t len = 0;
  bool stopped = false;
  Status bad = decodeInPieces(
      content.value, &out, [&](const uint8_t* data, size_t n) { return file->write(data, n).ok(); },
      &len, &stopped);
  // A failing write leaves the record to be written the usual way, which reports it.
  if (stopped || (bad.ok() && !file->end().ok())) return;
  ahead->done = true;
  ahead->bad = bad;
  ahead->size = len;
  if (bad.ok()) ahead->file = std::move(file);
}

void SchemaWriter::record(int64_t counter, const NullText& id, const NullText& ext,
                          const NullText& content, const ExportFolder::Probe* p,
                          AheadWrite* ahead) {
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
    skipExisting(prefix, entry, content, ahead);
    return;
  }
  if (ahead != nullptr && ahead->done) {
    if (!ahead->bad.ok()) {
      logln({prefix, "not valid base64:", ahead->bad.text() + ". skipping."});
      ++counts_.notExported;
      return;
    }
    logln({path, "len=", ahead->size});
    folder_.adopt(std::move(ahead->file), name, prefix);
    std::vector<Unpublished> failed;
    folder_.publish(&failed);
    report(failed);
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
  const std::string q = quoted(db.get(), schema);
  // The count and the rows come from one snapshot, which the other connections share; it is
  // held for this schema only.
  const std::string begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
  checkErr(execCommand(db.get(), begin));
  std::string snapshot;
  if (jobs > 1) {
    Status exported = queryText(db.get(), "SELECT pg_export_snapshot()", &snapshot);
    if (!exported.ok()) {
      // One line: the first of the server's message.
      std::string why = exported.text().substr(0, exported.text().find('\n'));
      logf("Schema [%s] is exported over one connection: the server cannot share a snapshot (%s)",
           {schema, why});
      snapshot.clear();
      checkErr(execCommand(db.get(), "ROLLBACK"));
      checkErr(execCommand(db.get(), begin));
    }
  }
  int64_t total = countAttachment(schema);
  logf("Schema [%s] has %d attachment record", {schema, total});

  SchemaWriter writer(hostFileSystem(), schema, total);
  Status opened = writer.open();
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    commit(db.get());
    return;
  }

  // Several ranges per connection, so that one slow range does not leave the others idle.
  std::vector<std::string> bounds;
  if (!snapshot.empty()) {
    checkErr(splitRanges(db.get(), q, static_cast<size_t>(jobs) * kRangesPerJob, &bounds));
  }
  std::vector<PGconn*> conns = {db.get()};
  std::unique_ptr<OrderedFetch> fetch;
  std::unique_ptr<RowStream> single;
  if (bounds.empty()) {
    single = std::make_unique<RowStream>(db.get());
    checkErr(single->start(rangeQuery(q, "", "")));
  } else {
    std::string literal;
    checkErr(quoteLiteral(db.get(), snapshot, &literal));
    size_t want = std::min(static_cast<size_t>(jobs), bounds.size() + 1);
    if (extra.size() + 1 < want) checkErr(takeExtra(want - 1));
    for (size_t i = 1; i < want; ++i) {
      PGconn* c = extra[i - 1].get();
      checkErr(execCommand(c, begin));
      checkErr(execCommand(c, "SET TRANSACTION SNAPSHOT " + literal));
      conns.push_back(c);
    }
    std::vector<std::string> queries;
    for (size_t i = 0; i <= bounds.size(); ++i) {
      queries.push_back(
          rangeQuery(q, i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : ""));
    }
    // The fetch's pool writes each row's file ahead where the name is free, so that the ranges
    // after the one being handled wait in memory as small rows, not as content; the record then
    // only decides.
    fetch = std::make_unique<OrderedFetch>(
        conns, std::move(queries), kRangeBufferBytes, [&writer](Row& row) {
          writer.probe(row.id, row.ext, &row.probe);
          writer.writeAhead(row.id, row.ext, row.content, row.probe, &row.ahead);
          if (row.ahead.done) row.dropContent();
        });
  }
  auto nextRow = [&](std::shared_ptr<Row>* row) -> Status {
    if (fetch) return fetch->next(row);
    row->reset();
    bool more = false;
    Status s = single->next(&more);
    if (!s.ok() || !more) return s;
    *row = std::make_shared<Row>();
    return readRow(single->takeRow(), row->get());
  };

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
          for (const auto& row : *rows) {
            if (!row->probe.done) writer.probe(row->id, row->ext, &row->probe);
          }
          worker.submit(
              [&writer, rows] {
                LogBatch lines;
                for (const auto& row : *rows) {
                  writer.record(row->counter, row->id, row->ext, row->content, &row->probe,
                                &row->ahead);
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
  int64_t counter = 0;
  for (;;) {
    std::shared_ptr<Row> row;
    Status s = nextRow(&row);
    if (!s.ok()) {
      // The records fetched before the error are still handled and published, since files
      // written before it stay.
      finish(false);
      // The fatal stop never returns, so the fetch is never destroyed.
      if (fetch) fetch->abandon();
      checkErr(s);
    }
    if (!row) break;
    row->counter = ++counter;
    batchBytes += rowWeight(*row);
    batch.push_back(std::move(row));
    if (batch.size() >= kBatchRows || batchBytes >= kBatchRowBytes) handOver();
  }
  finish(true);
  fetch.reset();
  single.reset();
  for (PGconn* c : conns) commit(c);
  counts += writer.counts();
  logf("Export attachment [%s] terminato", {schema});
}
