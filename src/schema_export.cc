// The export of one schema: its snapshot, count and folder, then its records in export order:
// fetched over one or several connections, prepared off the order (names looked up, content
// decoded into files of their own), decided in order on this thread (each record's line, its
// count, its file adopted or dropped), and published durably.
#include <algorithm>
#include <functional>
#include <memory>

#include "decide.h"
#include "export_attachment.h"
#include "fatal.h"
#include "finishing.h"
#include "log.h"
#include "names.h"
#include "prepare.h"
#include "ranges.h"

namespace {

// Ranges per connection, and the rows that may wait per range for the ones before it.
constexpr size_t kRangesPerJob = 4;
constexpr size_t kRangeBufferBytes = 4u << 20;
// Decisions whose log lines go out in one write, while rows are ready.
constexpr int kLinesAtOnce = 256;

const char kBegin[] = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

std::string quoted(PGconn* db, const std::string& schema) {
  std::string q;
  checkErr(quoteIdentifier(db, schema, &q));
  return q;
}

// Ends the transaction of a schema on `conn`.
Status commit(PGconn* conn) { return execCommand(conn, "COMMIT"); }

// Counts the attachment records of a schema.
std::string countQuery(const std::string& quotedSchema) {
  return "select count(*) as record_count " + joinWhere(quotedSchema);
}

// With one connection: the end of a schema's transaction and the start and count of the next,
// sent by the fetching thread once the schema's rows are read, so that the server counts while
// the last files are made.
struct SentAhead {
  std::string sql;  // empty: nothing is sent ahead
  Status status;
  bool sent = false;  // read once the fetch has ended

  std::function<void()> sender(PGconn* c) {
    if (sql.empty()) return nullptr;
    return [this, c] {
      status = sendQuery(c, sql);
      sent = true;
    };
  }
};

}  // namespace

int64_t ExportAttachment::countAttachment(const std::string& schema) {
  int64_t n = 0;
  checkErr(queryInt64(db.get(), countQuery(quoted(db.get(), schema)), &n));
  return n;
}

std::string ExportAttachment::beginSchema(const std::string& schema, bool share) {
  // The count and the rows come from one snapshot, which the other connections share; it is
  // held for this schema only.
  checkErr(execCommand(db.get(), kBegin));
  std::string snapshot;
  if (!share) return snapshot;
  Status exported = queryText(db.get(), "SELECT pg_export_snapshot()", &snapshot);
  if (!exported.ok()) {
    // One line: the first of the server's message.
    std::string why = exported.text().substr(0, exported.text().find('\n'));
    logf("Schema [%s] is exported over one connection: the server cannot share a snapshot (%s)",
         {schema, why});
    snapshot.clear();
    checkErr(execCommand(db.get(), "ROLLBACK"));
    checkErr(execCommand(db.get(), kBegin));
  }
  return snapshot;
}

std::vector<PGconn*> ExportAttachment::shareSnapshot(const std::string& schema,
                                                     const std::string& snapshot, size_t want) {
  std::vector<PGconn*> conns = {db.get()};
  if (want < 2) return conns;
  std::string literal;
  checkErr(quoteLiteral(db.get(), snapshot, &literal));
  if (extra.size() + 1 < want && refused.empty()) {
    // A server or role that allows fewer connections: the run goes on with those it has, and
    // asks for no more.
    Status s = takeExtra(want - 1);
    if (!s.ok()) refused = s.text().substr(0, s.text().find('\n'));
  }
  if (extra.size() + 1 < want) {
    logf("Schema [%s] is exported over %d of %d connections: the server refused the others (%s)",
         {schema, extra.size() + 1, want, refused});
    want = extra.size() + 1;
  }
  for (size_t i = 1; i < want; ++i) {
    PGconn* c = extra[i - 1].get();
    checkErr(execCommand(c, kBegin));
    checkErr(execCommand(c, "SET TRANSACTION SNAPSHOT " + literal));
    conns.push_back(c);
  }
  return conns;
}

std::string ExportAttachment::sendCount(const std::string& schema, const std::string& q) {
  if (sentAhead == schema) {
    sentAhead.clear();
    return "";
  }
  std::string count = countQuery(q);
  std::string snapshot;
  if (jobs > 1) {
    snapshot = beginSchema(schema, true);
  } else {
    // The transaction begins in the same round trip.
    count = std::string(kBegin) + "; " + count;
  }
  checkErr(sendQuery(db.get(), count));
  return snapshot;
}

std::vector<PGconn*> ExportAttachment::readers(
    const std::string& schema, const std::string& q, const std::string& snapshot,
    std::vector<std::pair<std::string, std::string>>* ranges) {
  // Several ranges per connection, so that one slow range does not leave the others idle.
  std::vector<std::string> bounds;
  if (!snapshot.empty()) {
    checkErr(splitRanges(db.get(), q, static_cast<size_t>(jobs) * kRangesPerJob, &bounds));
  }
  for (size_t i = 0; i <= bounds.size(); ++i) {
    ranges->emplace_back(i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : "");
  }
  return shareSnapshot(schema, snapshot, std::min(static_cast<size_t>(jobs), bounds.size() + 1));
}

void ExportAttachment::saveAttachment(const std::string& schema, const std::string* next) {
  finishing.before(schema, &counts);
  logf("Exporting [%s]", {schema});
  std::string problem = nameProblem(schema, hostPlatform());
  if (!problem.empty()) {
    logf("Schema [%s] not exported: not a safe folder name (%s)", {schema, problem});
    ++schemasNotExported;
    return;
  }
  const std::string q = quoted(db.get(), schema);
  // The server counts while the folder is made ready.
  std::string snapshot = sendCount(schema, q);
  auto folder = std::make_unique<ExportFolder>(pipeline);
  Status opened = folder->open("attachment/" + schema + "/");
  int64_t total = 0;
  checkErr(receiveInt64(db.get(), &total));
  logf("Schema [%s] has %d attachment record", {schema, total});
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    checkErr(commit(db.get()));
    return;
  }
  RecordPreparer preparer(*folder, verify);
  auto decider = std::make_unique<RecordDecider>(*folder, schema, total, verify);
  // Into a folder that held nothing every record needs its content, which then comes with it;
  // otherwise only the records whose file must be written or judged have it fetched.
  bool canWait = false;
  if (!folder->heldNothing()) checkErr(contentCanWait(db.get(), schema, &canWait));

  std::vector<std::pair<std::string, std::string>> ranges;
  std::vector<PGconn*> conns = readers(schema, q, snapshot, &ranges);
  SentAhead ahead;
  if (jobs == 1 && next != nullptr && nameProblem(*next, hostPlatform()).empty()) {
    ahead.sql = "COMMIT; " + std::string(kBegin) + "; " + countQuery(quoted(db.get(), *next));
  }
  auto source =
      std::make_unique<PgRecordSource>(conns, RecordQuery{q, !canWait}, std::move(ranges));
  auto fetch = std::make_unique<OrderedFetch>(
      fetchThreads, pipeline.budget, *source, static_cast<uint64_t>(std::max<int64_t>(total, 0)),
      kRangeBufferBytes, [&preparer](Row& row) { return preparer.inspect(row); },
      [&preparer](Row& row) { return preparer.prepare(row); }, ahead.sender(conns[0]));

  int64_t counter = 0;
  Status s;
  for (bool more = true; more;) {
    // The lines of the records ready go out together; none waits for a row to come.
    LogBatch lines;
    for (int n = 0; n < kLinesAtOnce && (n == 0 || fetch->ready()); ++n) {
      std::shared_ptr<Row> row;
      s = fetch->next(&row);
      more = s.ok() && row;
      if (!more) break;
      row->counter = ++counter;
      decider->decide(*row);
    }
  }
  if (!s.ok()) {
    // The records decided before the error still have their files published, since files
    // written before it stay: the fatal stop waits for the schemas finishing. It never returns,
    // so the fetch is never destroyed.
    fetch->abandon();
    (void)fetch.release();
    (void)source.release();
    finishing.add(schema, std::move(folder), std::move(decider), false, false);
    checkErr(s);
  }
  fetch.reset();
  // The files are whole: the transactions can end while they are published.
  Status ended;
  if (ahead.sent) {
    // Its COMMIT comes first in what was sent.
    ended = ahead.status.ok() ? receiveCommand(db.get()) : ahead.status;
    if (ended.ok()) sentAhead = *next;
  } else {
    for (PGconn* c : conns) {
      if (ended.ok()) ended = commit(c);
    }
  }
  finishing.add(schema, std::move(folder), std::move(decider), true, ended.ok());
  checkErr(ended);
}
