// The export of one schema: its snapshot, count and folder, then its records in export order:
// fetched over one or several connections, prepared off the order (names looked up, content
// decoded into files of their own), decided in order on this thread (each record's line, its
// count, its file adopted or dropped), and published durably.
#include <algorithm>
#include <functional>
#include <memory>

#include "decide.h"
#include "export_attachment.h"
#include "finishing.h"
#include "log.h"
#include "names.h"
#include "prepare.h"
#include "ranges.h"
#include "schema_folder.h"

namespace {

// Ranges per connection, and the rows that may wait per range for the ones before it.
constexpr size_t kRangesPerJob = 4;
constexpr size_t kRangeBufferBytes = 4u << 20;
// Decisions whose log lines go out in one write, while rows are ready.
constexpr int kLinesAtOnce = 256;

const char kBegin[] = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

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

Status ExportAttachment::countAttachment(const std::string& schema, int64_t* n) {
  std::string q;
  RETURN_IF_ERROR(quoteIdentifier(db.get(), schema, &q));
  return queryInt64(db.get(), countQuery(q), n);
}

Status ExportAttachment::beginSchema(const std::string& schema, bool share, std::string* snapshot) {
  // The count and the rows come from one snapshot, which the other connections share; it is
  // held for this schema only.
  snapshot->clear();
  RETURN_IF_ERROR(execCommand(db.get(), kBegin));
  if (!share) return Status();
  Status exported = queryText(db.get(), "SELECT pg_export_snapshot()", snapshot);
  if (exported.ok()) return Status();
  // One line: the first of the server's message.
  std::string why = exported.text().substr(0, exported.text().find('\n'));
  logf("Schema [%s] is exported over one connection: the server cannot share a snapshot (%s)",
       {schema, why});
  snapshot->clear();
  RETURN_IF_ERROR(execCommand(db.get(), "ROLLBACK"));
  return execCommand(db.get(), kBegin);
}

Status ExportAttachment::shareSnapshot(const std::string& schema, const std::string& snapshot,
                                       size_t want, std::vector<PGconn*>* conns) {
  *conns = {db.get()};
  if (want < 2) return Status();
  std::string literal;
  RETURN_IF_ERROR(quoteLiteral(db.get(), snapshot, &literal));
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
    RETURN_IF_ERROR(execCommand(c, kBegin));
    RETURN_IF_ERROR(execCommand(c, "SET TRANSACTION SNAPSHOT " + literal));
    conns->push_back(c);
  }
  return Status();
}

Status ExportAttachment::sendCount(const std::string& schema, const std::string& q,
                                   std::string* snapshot) {
  snapshot->clear();
  if (sentAhead == schema) {
    sentAhead.clear();
    return Status();
  }
  std::string count = countQuery(q);
  if (jobs > 1) {
    RETURN_IF_ERROR(beginSchema(schema, true, snapshot));
  } else {
    // The transaction begins in the same round trip.
    count = std::string(kBegin) + "; " + count;
  }
  return sendQuery(db.get(), count);
}

Status ExportAttachment::readers(const std::string& schema, const std::string& q,
                                 const std::string& snapshot,
                                 std::vector<std::pair<std::string, std::string>>* ranges,
                                 std::vector<PGconn*>* conns) {
  // Several ranges per connection, so that one slow range does not leave the others idle.
  std::vector<std::string> bounds;
  if (!snapshot.empty()) {
    RETURN_IF_ERROR(splitRanges(db.get(), q, static_cast<size_t>(jobs) * kRangesPerJob, &bounds));
  }
  for (size_t i = 0; i <= bounds.size(); ++i) {
    ranges->emplace_back(i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : "");
  }
  return shareSnapshot(schema, snapshot, std::min(static_cast<size_t>(jobs), bounds.size() + 1),
                       conns);
}

Status ExportAttachment::saveAttachment(const std::string& schema, const std::string* next) {
  finishing.before(schema, &counts);
  logf("Exporting [%s]", {schema});
  if (!schemaNameSafe(schema)) {
    ++schemasNotExported;
    return Status();
  }
  std::string q;
  RETURN_IF_ERROR(quoteIdentifier(db.get(), schema, &q));
  // The server counts while the folder is made ready.
  std::string snapshot;
  RETURN_IF_ERROR(sendCount(schema, q, &snapshot));
  auto folder = std::make_unique<ExportFolder>(pipeline);
  Status opened = folder->open(schemaFolderPath(schema));
  int64_t total = 0;
  RETURN_IF_ERROR(receiveInt64(db.get(), &total));
  logf("Schema [%s] has %d attachment record", {schema, total});
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++schemasNotExported;
    return commit(db.get());
  }
  // What the fetch's threads use lives on the heap: after an error the fetch is abandoned with
  // them, never destroyed (see below).
  auto preparer = std::make_unique<RecordPreparer>(*folder, verify);
  auto decider = std::make_unique<RecordDecider>(*folder, schema, total, verify);
  // Into a folder that held nothing every record needs its content, which then comes with it;
  // otherwise only the records whose file must be written or judged have it fetched.
  bool canWait = false;
  if (!folder->heldNothing()) RETURN_IF_ERROR(contentCanWait(db.get(), schema, &canWait));

  std::vector<std::pair<std::string, std::string>> ranges;
  std::vector<PGconn*> conns;
  RETURN_IF_ERROR(readers(schema, q, snapshot, &ranges, &conns));
  auto ahead = std::make_unique<SentAhead>();
  if (jobs == 1 && next != nullptr && nameProblem(*next, hostPlatform()).empty()) {
    std::string nextQ;
    RETURN_IF_ERROR(quoteIdentifier(db.get(), *next, &nextQ));
    ahead->sql = "COMMIT; " + std::string(kBegin) + "; " + countQuery(nextQ);
  }
  auto source =
      std::make_unique<PgRecordSource>(conns, RecordQuery{q, !canWait}, std::move(ranges));
  RecordPreparer* p = preparer.get();
  auto fetch = std::make_unique<OrderedFetch>(
      fetchThreads, pipeline.budget, *source, static_cast<uint64_t>(std::max<int64_t>(total, 0)),
      kRangeBufferBytes, [p](Row& row) { return p->inspect(row); },
      [p](Row& row) { return p->prepare(row); }, ahead->sender(conns[0]));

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
    // written before it stay. The run ends the process after that, so the fetch is abandoned,
    // never destroyed: a connection that hangs cannot hold the process, and what its threads
    // may still use is left in place.
    fetch->abandon();
    (void)fetch.release();
    (void)source.release();
    (void)preparer.release();
    (void)ahead.release();
    finishing.add(schema, std::move(folder), std::move(decider), false, false);
    return s;
  }
  fetch.reset();
  // The files are whole: the transactions can end while they are published.
  Status ended;
  if (ahead->sent) {
    // Its COMMIT comes first in what was sent.
    ended = ahead->status.ok() ? receiveCommand(db.get()) : ahead->status;
    if (ended.ok()) sentAhead = *next;
  } else {
    for (PGconn* c : conns) {
      if (ended.ok()) ended = commit(c);
    }
  }
  finishing.add(schema, std::move(folder), std::move(decider), true, ended.ok());
  return ended;
}
