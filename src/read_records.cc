#include "read_records.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "worker.h"

namespace {

// Records read at a time without content, and the content fetched at a time for them. Each
// batch costs a FETCH, a content query for the records that need it and a hand-off to the
// threads that look the names up, in turn: batches of 250 records made a rerun of 100,000 small
// files with a tenth missing take twice the time of batches of 4,000, and a complete rerun 1.14
// times.
constexpr int kCursorRows = 4000;
constexpr size_t kCursorBytes = 1u << 20;
constexpr size_t kInspectThreads = 4;
constexpr uint64_t kContentBatchBytes = 16u << 20;
// The content of a batch's records up to this size is received whole before any of them goes on,
// and the next batch is asked for meanwhile (handOn).
constexpr uint64_t kContentAheadBytes = 1u << 20;
// Content up to this size is copied out of its row's result (readContentRow).
constexpr int kCopiedContentBytes = 4096;

// Sets `*t` to column `col` of row `i` of `r`, held in `*store`.
Status copyColumn(const PGresult* r, int i, int col, std::string* store, NullText* t) {
  NullText v;
  Status s = columnText(r, col, &v, store, i);
  if (!s.ok()) return s;
  if (v.valid && v.value.data() != store->data()) store->assign(v.value);
  *t = v.valid ? NullText{*store, true} : NullText{};
  return Status();
}

// A row of the query without content: id, extension, stored length, head, ctid, table oid.
Status readCursorRow(const PGresult* r, int i, Record* row) {
  Status s = copyColumn(r, i, 0, &row->idBytes, &row->id);
  if (s.ok()) s = copyColumn(r, i, 1, &row->extBytes, &row->ext);
  if (s.ok() && !PQgetisnull(r, i, 2)) s = columnInt64(r, 2, &row->storedLen, i);
  // The head only tells the size: it is read in place, never kept.
  NullText head;
  std::string headBytes;  // a bytea column's
  if (s.ok()) s = columnText(r, 3, &head, &headBytes, i);
  if (!s.ok()) return s;
  row->bounds = recordBounds(row->storedLen, head.value);
  if (PQgetisnull(r, i, 4) || PQgetisnull(r, i, 5)) return Status();  // read only to be counted
  std::string_view tid(PQgetvalue(r, i, 4), static_cast<size_t>(PQgetlength(r, i, 4)));
  std::string_view table(PQgetvalue(r, i, 5), static_cast<size_t>(PQgetlength(r, i, 5)));
  // A tid is "(block,offset)" and a table oid a number: nothing else may reach the array
  // literals built from them.
  if (tid.size() < 5 || tid.find_first_not_of("0123456789(),") != std::string::npos ||
      table.empty() || table.find_first_not_of("0123456789") != std::string::npos) {
    return Status::Error("unexpected row address \"" + std::string(table) + " " + std::string(tid) +
                         "\"");
  }
  row->address.assign(table).append(" ").append(tid);
  return Status();
}

// A row of the query with content, taking over `result`. A small row is copied out and its
// result cleared here at once: a result kept for each row until its record was decided (three
// blocks of the heap, freed long after and cold) made the heap most of the reader's work.
Status readContentRow(PgResult result, Record* row) {
  const PGresult* r = result.get();
  Status s;
  if (PQgetlength(r, 0, 2) <= kCopiedContentBytes) {
    s = copyColumn(r, 0, 0, &row->idBytes, &row->id);
    if (s.ok()) s = copyColumn(r, 0, 1, &row->extBytes, &row->ext);
    if (s.ok()) s = copyColumn(r, 0, 2, &row->contentBytes, &row->content);
  } else {
    row->result = std::move(result);
    s = columnText(r, 0, &row->id, &row->idBytes);
    if (s.ok()) s = columnText(r, 1, &row->ext, &row->extBytes);
    if (s.ok()) s = columnText(r, 2, &row->content, &row->contentBytes);
  }
  if (!s.ok()) return s;
  row->hasContent = true;
  // Its bounds are measured where it is prepared (RecordPreparer), off the reader's thread.
  row->storedLen = row->content.valid ? static_cast<int64_t>(row->content.value.size()) : -1;
  return Status();
}

Status readWithContent(PGconn* conn, const std::string& sql, RecordSink& sink) {
  RowStream rows(conn);
  Status s = rows.start(sql);
  while (s.ok()) {
    bool more = false;
    if (rows.wouldWait()) sink.pause();
    s = rows.next(&more);
    if (!s.ok() || !more) break;
    sink.begin(1);
    s = readContentRow(rows.takeRow(), &sink.record(0));
    if (s.ok() && !sink.take(0)) break;
  }
  sink.pause();
  return s;
}

// The query for the content of the stored files at `addresses` ("oid tid" each), each row
// its address and its content.
Status contentQuery(PGconn* conn, const RecordQuery& q, const std::vector<std::string>& addresses,
                    std::string* sql) {
  std::string tables = "{", tids = "{";
  for (const std::string& a : addresses) {
    size_t space = a.find(' ');
    if (tables.size() > 1) tables.push_back(','), tids.push_back(',');
    tables.append(a, 0, space);
    tids.append("\"").append(a, space + 1).append("\"");
  }
  tables.push_back('}');
  tids.push_back('}');
  std::string tablesLiteral, tidsLiteral;
  Status s = quoteLiteral(conn, tables, &tablesLiteral);
  if (s.ok()) s = quoteLiteral(conn, tids, &tidsLiteral);
  *sql =
      "select tableoid::pg_catalog.oid::pg_catalog.text OPERATOR(pg_catalog.||) ' ' "
      "OPERATOR(pg_catalog.||) ctid::pg_catalog.text, dati from " +
      q.quotedSchema + ".tb_files where ctid OPERATOR(pg_catalog.=) ANY (" + tidsLiteral +
      "::pg_catalog.tid[]) and tableoid OPERATOR(pg_catalog.=) ANY (" + tablesLiteral +
      "::pg_catalog.oid[])";
  return s;
}

// Hands on records [from, to) of `sink`'s batch, in order, fetching the content of those in
// `want` in one statement. Each record goes as soon as it and the records before it are complete,
// so that with the stored files in the order of their records (as a table loaded in that order
// keeps them) the records stream on while the content comes. With `ahead`, the content is received
// whole first and the cursor's next batch is asked for before any record goes on: the server
// makes that batch while these records are handed on, instead of after. A row id is unique only
// within one physical table (a parent and its inheritance children or partitions each have a row
// at (0,1)): a stored file is found again by its table's oid and its row id together.
Status handOn(PGconn* conn, const RecordQuery& q, RecordSink& sink, size_t from, size_t to,
              std::vector<size_t>* want, CursorReader* ahead, bool* stopped) {
  std::unordered_map<std::string, std::vector<Record*>> byAddress;
  std::vector<std::string> addresses;
  for (size_t i : *want) {
    Record& r = sink.record(i);
    std::vector<Record*>& same = byAddress[r.address];
    if (same.empty()) addresses.push_back(r.address);
    same.push_back(&r);
  }
  want->clear();
  size_t next = from;
  auto flush = [&] {
    for (; next < to && !*stopped; ++next) {
      const Record& r = sink.record(next);
      if (!r.hasContent && byAddress.count(r.address)) break;  // its content is still to come
      *stopped = !sink.take(next);
    }
  };
  if (byAddress.empty()) {  // no content needed: the next batch was asked for when this came
    flush();
    return Status();
  }
  std::string sql;
  Status s = contentQuery(conn, q, addresses, &sql);
  if (!s.ok()) return s;
  RowStream stream(conn);
  s = stream.start(sql);
  auto place = [&](PgResult row) {
    auto content = std::make_shared<FetchedContent>();
    content->result = std::move(row);
    NullText address;
    std::string unused;
    Status read = columnText(content->result.get(), 0, &address, &unused);
    if (read.ok()) read = columnText(content->result.get(), 1, &content->value, &content->bytes);
    if (!read.ok()) return read;
    // Another table's row at the same row id: not this record's.
    auto it = byAddress.find(std::string(address.value));
    if (it == byAddress.end()) return Status();
    for (Record* r : it->second) {
      r->fetched = content;
      r->content = content->value;
      r->hasContent = true;
    }
    byAddress.erase(it);
    if (!*stopped) flush();
    return Status();
  };
  std::vector<PgResult> received;  // with `ahead`, every row before any goes on
  while (s.ok()) {
    bool more = false;
    if (stream.wouldWait()) sink.pause();
    s = stream.next(&more);
    if (!s.ok() || !more) break;
    if (ahead) {
      received.push_back(stream.takeRow());
    } else {
      s = place(stream.takeRow());
    }
  }
  if (s.ok() && ahead) s = ahead->askAhead();
  for (size_t i = 0; s.ok() && i < received.size(); ++i) s = place(std::move(received[i]));
  if (s.ok() && !byAddress.empty()) {
    return Status::Error("the stored file at " + byAddress.begin()->first +
                         " was not found again in the snapshot");
  }
  if (s.ok()) flush();
  return s;
}

Status readWithoutContent(PGconn* conn, const RecordQuery& q, const std::string& sql,
                          RecordSink& sink, std::vector<std::unique_ptr<Worker>>& helpers) {
  Status s = execCommand(conn, "DECLARE export_records NO SCROLL CURSOR FOR " + sql);
  // The server makes the next batch while this one is looked up and handed on.
  CursorReader cursor(conn, "export_records", kCursorRows, kCursorBytes);
  bool stopped = false;
  while (s.ok() && !stopped) {
    PgResult r;
    sink.pause();  // the next batch may still be on its way
    s = cursor.next(&r);
    size_t n = s.ok() ? static_cast<size_t>(PQntuples(r.get())) : 0;
    if (n == 0) break;
    // Reading the records and what the sink makes of them (looking their names up) is most of
    // a rerun's work: a few threads share it.
    sink.begin(n);
    std::vector<char> need(n);
    size_t parts = std::clamp<size_t>(n / 64, 1, kInspectThreads);
    std::vector<Status> failed(parts);
    auto look = [&](size_t part) {
      for (size_t i = part; i < n; i += parts) {
        failed[part] = readCursorRow(r.get(), static_cast<int>(i), &sink.record(i));
        if (!failed[part].ok()) return;
        need[i] = sink.needsContent(i);
      }
    };
    while (helpers.size() + 1 < parts) helpers.push_back(std::make_unique<Worker>(SIZE_MAX, 1));
    for (size_t p = 1; p < parts; ++p) helpers[p - 1]->submit([&look, p] { look(p); }, 0);
    look(0);
    for (size_t p = 1; p < parts; ++p) helpers[p - 1]->drain();
    r.reset();
    for (const Status& f : failed) {
      if (s.ok()) s = f;
    }
    bool anyNeeded = std::find(need.begin(), need.end(), 1) != need.end();
    // The content comes over the same connection.
    if (s.ok() && anyNeeded) s = cursor.settle();
    // Records go on in order; the content of the ones that need it is fetched for 16 MiB of
    // them at a time, and they go on as it comes.
    std::vector<size_t> want;
    uint64_t wantBytes = 0;
    size_t from = 0;
    for (size_t i = 0; s.ok() && !stopped && i < n; ++i) {
      if (!need[i]) continue;
      uint64_t len = static_cast<uint64_t>(std::max<int64_t>(sink.record(i).storedLen, 0));
      if (!want.empty() && wantBytes + len > kContentBatchBytes) {
        s = handOn(conn, q, sink, from, i, &want, nullptr, &stopped);
        from = i;
        wantBytes = 0;
      }
      want.push_back(i);
      wantBytes += len;
    }
    // The last content of a batch, when it is small, is received whole before its records go on.
    CursorReader* ahead = wantBytes <= kContentAheadBytes ? &cursor : nullptr;
    if (s.ok() && !stopped) s = handOn(conn, q, sink, from, n, &want, ahead, &stopped);
  }
  sink.pause();
  if (s.ok()) s = cursor.settle();
  if (s.ok()) s = execCommand(conn, "CLOSE export_records");
  return s;
}

// The records of a batch, each given on as it is taken.
class EachRecord : public RecordSink {
 public:
  explicit EachRecord(const std::function<bool(const Record&)>& each) : each_(each) {}
  void begin(size_t n) override {
    batch_.clear();
    for (size_t i = 0; i < n; ++i) batch_.push_back(std::make_unique<Record>());
  }
  Record& record(size_t i) override { return *batch_[i]; }
  bool needsContent(size_t) override { return false; }
  bool take(size_t i) override { return each_(*batch_[i]); }

 private:
  const std::function<bool(const Record&)>& each_;
  std::vector<std::unique_ptr<Record>> batch_;
};

}  // namespace

Status readRecords(PGconn* conn, const RecordQuery& q, const std::string& lo, const std::string& hi,
                   RecordSink& sink, std::vector<std::unique_ptr<Worker>>& helpers) {
  std::string sql = recordQuery(q, lo, hi);
  // Bounded on both sides of the join, a range looks to the planner like a few records (it
  // multiplies the two bounds' shares): it then scanned every attachment again for each stored
  // file of the range, 19 s for 300 records instead of 60 ms. Until the transaction ends.
  if (boundsReferences(q, lo, hi)) {
    Status s = execCommand(conn, "SET LOCAL enable_nestloop = off");
    if (!s.ok()) return s;
  }
  if (q.withContent) return readWithContent(conn, sql, sink);
  return readWithoutContent(conn, q, sql, sink, helpers);
}

Status readEachRecord(PGconn* conn, const RecordQuery& q,
                      const std::function<bool(const Record&)>& each) {
  EachRecord sink(each);
  std::vector<std::unique_ptr<Worker>> helpers;  // joined before this returns
  return readRecords(conn, q, "", "", sink, helpers);
}
