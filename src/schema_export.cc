// The export of one schema: count, folder, rows, and one file per attachment record.
//
// The rows are fetched on the calling thread (or, with several jobs, over several connections,
// their files written ahead) while a worker thread handles each record in row order (name checks,
// existence check, decoding, log line, writing), so the log and the files are what handling the
// rows one after another gives, while fetching and writing overlap.
#include "schema_export.h"

#include <algorithm>
#include <cstring>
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

bool quickSkip(const Entry& entry, int64_t storedLen, std::string_view head) {
  if (storedLen <= 0) return true;
  SizeBounds b = base64SizeBounds(static_cast<uint64_t>(storedLen), head);
  if (b.kind == SizeBounds::kInvalid) return true;
  return b.kind == SizeBounds::kRange && entry.kind == Entry::kFile && entry.size >= b.lo &&
         entry.size <= b.hi;
}

SchemaWriter::SchemaWriter(FileSystem& fs, const std::string& schema, int64_t total, bool verify)
    : folderPath_("attachment/" + schema + "/"), total_(total), verify_(verify), folder_(fs) {}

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
  uint64_t len = 0, hash = kHashStart;
  bool stopped = false;
  Status bad = decodeInPieces(
      content, &decoded_,
      [&](const uint8_t* data, size_t n) {
        folder_.write(data, n);  // failures come back when the file is published
        if (verify_) hash = contentHash(hash, data, n);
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
  folder_.finish(hash);
}

Status SchemaWriter::sameContent(const std::string& name, const Entry& entry, const Row& row,
                                 bool* same) {
  // A file this run is still writing, or content already written ahead, is known by its hash.
  if (entry.underWay || row.ahead.done) {
    uint64_t mine = row.ahead.hash, theirs = entry.hash;
    if (!row.ahead.done) {
      mine = kHashStart;
      bool stopped = false;
      uint64_t len = 0;
      Status s = decodeInPieces(
          row.content.value, &decoded_,
          [&](const uint8_t* d, size_t n) { return (mine = contentHash(mine, d, n)), true; }, &len,
          &stopped);
      if (!s.ok()) return s;
    }
    if (!entry.underWay) {
      std::unique_ptr<FileReader> in;
      Status s = folder_.openRead(name, &in);
      theirs = kHashStart;
      std::vector<uint8_t> buf(kPiece);
      for (size_t got = 1; s.ok() && got > 0;) {
        s = in->read(buf.data(), buf.size(), &got);
        theirs = contentHash(theirs, buf.data(), got);
      }
      if (!s.ok()) return s;
    }
    *same = mine == theirs;
    return Status();
  }
  std::unique_ptr<FileReader> in;
  Status s = folder_.openRead(name, &in);
  if (!s.ok()) return s;
  std::vector<uint8_t> disk;
  *same = true;
  bool stopped = false;
  uint64_t len = 0;
  Status bad = decodeInPieces(
      row.content.value, &decoded_,
      [&](const uint8_t* data, size_t n) {
        if (disk.size() < n) disk.resize(n);
        for (size_t at = 0, got = 0; at < n && s.ok(); at += got) {
          s = in->read(disk.data() + at, n - at, &got);
          if (s.ok() && got == 0) *same = false;  // shorter than it was when looked up
          if (got == 0) break;
        }
        *same = *same && s.ok() && std::memcmp(disk.data(), data, n) == 0;
        return *same;
      },
      &len, &stopped);
  if (!s.ok()) return s;
  return bad;
}

void SchemaWriter::decideTaken(const std::string& prefix, const std::string& name,
                               const Entry& entry, const Row& row) {
  if (!verify_ && quickSkip(entry, row.storedLen, row.head)) {
    logln({prefix, "already exist. skipping."});
    ++counts_.existing;
    return;
  }
  // The quick check cannot tell, or content is compared: the whole content decides.
  uint64_t want = 0;
  bool comparable;
  if (row.ahead.done) {
    comparable = row.ahead.bad.ok();
    want = row.ahead.size;
  } else {
    comparable = row.hasContent && row.content.valid && !row.content.value.empty() &&
                 base64DecodedSize(row.content.value, &want).ok();
  }
  std::vector<std::string> words;
  bool same = true;
  Status compared;
  if (comparable && entry.kind == Entry::kFile && entry.size == want && verify_) {
    compared = sameContent(name, entry, row, &same);
  }
  if (!comparable || (entry.kind == Entry::kFile && entry.size == want && compared.ok() && same)) {
    logln({prefix, "already exist. skipping."});
    ++counts_.existing;
    return;
  }
  if (entry.kind != Entry::kFile) {
    logln({prefix, "already exist and is not a regular file. skipping."});
  } else if (entry.size != want) {
    logln({prefix, "already exist with", entry.size, "bytes, not", std::to_string(want) + ".",
           "skipping."});
  } else if (!compared.ok()) {
    logln({prefix, "cannot be compared (" + compared.text() + "). skipping."});
  } else {
    logln({prefix, "already exist with other content. skipping."});
  }
  ++counts_.notExported;
}

bool SchemaWriter::inspect(Row& row) {
  std::string name = fileName(row.id, row.ext);
  if (!nameProblem(name, hostPlatform()).empty()) return false;
  folder_.probe(name, &row.probe);
  if (row.storedLen <= 0) return false;  // nothing to write, nothing to compare
  const ExportFolder::Probe& p = row.probe;
  if (p.again || !p.status.ok() || p.entry.kind == Entry::kMissing) return true;
  return verify_ || !quickSkip(p.entry, row.storedLen, row.head);
}

void SchemaWriter::probe(Row& row) {
  std::string name = fileName(row.id, row.ext);
  // Only a name that is safe is ever shown to the file system.
  if (nameProblem(name, hostPlatform()).empty()) folder_.probe(name, &row.probe);
}

void SchemaWriter::writeAhead(Row& row) {
  const ExportFolder::Probe& p = row.probe;
  if (!p.done || p.again || !p.status.ok() || p.entry.kind != Entry::kMissing) return;
  if (!row.hasContent || !row.content.valid || row.content.value.empty()) return;
  if (!nameProblem(fileName(row.id, row.ext), hostPlatform()).empty()) return;
  // Half the open files stay for the records handled in order, which then never wait on files
  // whose records come after theirs.
  std::unique_ptr<AheadFile> file = folder_.startAhead(folder_.openLimit() / 2);
  if (!file) return;
  std::vector<uint8_t> out;
  uint64_t len = 0, hash = kHashStart;
  bool stopped = false;
  Status bad = decodeInPieces(
      row.content.value, &out,
      [&](const uint8_t* data, size_t n) {
        if (verify_) hash = contentHash(hash, data, n);
        return file->write(data, n).ok();
      },
      &len, &stopped);
  // A failing write leaves the record to be written the usual way, which reports it.
  if (stopped || (bad.ok() && !file->end().ok())) return;
  AheadWrite& ahead = row.ahead;
  ahead.done = true;
  ahead.bad = bad;
  ahead.size = len;
  ahead.hash = hash;
  if (bad.ok()) ahead.file = std::move(file);
}

void SchemaWriter::record(Row& row) {
  ++counts_.records;
  std::string name = fileName(row.id, row.ext);
  std::string path = folderPath_ + name;
  std::string prefix = formatMessage("%.5d/%.5d [%s] ", {row.counter, total_, printableName(path)});
  std::string problem = nameProblem(name, hostPlatform());
  if (!problem.empty()) {
    logln({prefix, "not a safe file name (" + problem + "). skipping."});
    ++counts_.notExported;
    return;
  }
  Entry entry;
  Status looked = folder_.lookUp(name, &entry, &row.probe);
  if (!looked.ok()) {
    // Never written over, but not exported either.
    logln({prefix, "cannot tell whether it exists (" + looked.text() + "). skipping."});
    ++counts_.notExported;
    return;
  }
  if (entry.kind != Entry::kMissing) {
    decideTaken(prefix, name, entry, row);
    return;
  }
  if (row.ahead.done) {
    if (!row.ahead.bad.ok()) {
      logln({prefix, "not valid base64:", row.ahead.bad.text() + ". skipping."});
      ++counts_.notExported;
      return;
    }
    logln({path, "len=", row.ahead.size});
    folder_.adopt(std::move(row.ahead.file), name, prefix, row.ahead.hash);
  } else if (row.storedLen <= 0) {
    ++counts_.empty;
    return;
  } else if (!row.hasContent) {
    // Only when the file system changed its answer under the export.
    logln({prefix, "content not read. skipping."});
    ++counts_.notExported;
    return;
  } else {
    write(name, path, prefix, row.content.value);
  }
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

  SchemaWriter writer(hostFileSystem(), schema, total, verify);
  Status opened = writer.open();
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    commit(db.get());
    return;
  }
  // Into a folder that held nothing every record needs its content, which then comes with it;
  // otherwise only the records whose file must be written or compared have it fetched.
  bool canWait = false;
  if (!writer.heldNothing()) checkErr(contentCanWait(db.get(), schema, &canWait));
  const RecordQuery query{q, !canWait};
  auto inspect = [&writer](Row& row) { return writer.inspect(row); };

  // Several ranges per connection, so that one slow range does not leave the others idle.
  std::vector<std::string> bounds;
  if (!snapshot.empty()) {
    checkErr(splitRanges(db.get(), q, static_cast<size_t>(jobs) * kRangesPerJob, &bounds));
  }
  std::vector<PGconn*> conns = {db.get()};
  std::unique_ptr<OrderedFetch> fetch;
  if (!bounds.empty()) {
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
    std::vector<std::pair<std::string, std::string>> ranges;
    for (size_t i = 0; i <= bounds.size(); ++i) {
      ranges.emplace_back(i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : "");
    }
    // The fetch's pool writes each row's file ahead where the name is free, so that the ranges
    // after the one being handled wait in memory as small rows, not as content; the record then
    // only decides.
    fetch = std::make_unique<OrderedFetch>(conns, query, std::move(ranges), kRangeBufferBytes,
                                           inspect, [&writer](Row& row) {
                                             if (!row.probe.done) writer.probe(row);
                                             writer.writeAhead(row);
                                             if (row.ahead.done) row.dropContent();
                                           });
  }

  // Two stages after the fetching: one looks ahead at the names on disk, the other decides the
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
            if (!row->probe.done) writer.probe(*row);
          }
          worker.submit(
              [&writer, rows] {
                LogBatch lines;
                for (const auto& row : *rows) writer.record(*row);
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
  auto take = [&](std::shared_ptr<Row> row) {
    row->counter = ++counter;
    batchBytes += rowWeight(*row);
    batch.push_back(std::move(row));
    if (batch.size() >= kBatchRows || batchBytes >= kBatchRowBytes) handOver();
    return true;
  };
  Status s;
  if (fetch) {
    for (std::shared_ptr<Row> row; (s = fetch->next(&row)).ok() && row;) take(std::move(row));
  } else {
    s = readRecords(db.get(), query, "", "", inspect, take);
  }
  if (!s.ok()) {
    // The records fetched before the error are still handled and published, since files
    // written before it stay.
    finish(false);
    // The fatal stop never returns, so the fetch is never destroyed.
    if (fetch) fetch->abandon();
    checkErr(s);
  }
  finish(true);
  fetch.reset();
  for (PGconn* c : conns) commit(c);
  counts += writer.counts();
  logf("Export attachment [%s] terminato", {schema});
}
