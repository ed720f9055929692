#include "schema_transaction.h"

#include "log.h"
#include "names.h"
#include "platform.h"
#include "record_query.h"

namespace {

// A transaction's first statements; `snapshot`, when not empty, is the SQL literal of the
// snapshot it adopts, which must come before anything that could take one.
std::string beginSql(PGconn* conn, const std::string& snapshot = "") {
  std::string sql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; ";
  if (!snapshot.empty()) sql += "SET TRANSACTION SNAPSHOT " + snapshot + "; ";
  return sql + transactionSettings(conn);
}

}  // namespace

Status beginReading(PGconn* conn, const std::string& snapshot) {
  return execCommand(conn, beginSql(conn, snapshot));
}

std::string countQuery(const std::string& quotedSchema) {
  return "select pg_catalog.count(*) as record_count " + joinWhere(quotedSchema);
}

std::function<void()> SentAhead::sender(PGconn* conn) {
  if (sql.empty()) return nullptr;
  return [this, conn] {
    status = sendQuery(conn, sql);
    sent = true;
  };
}

Status SchemaTransactions::beginShared(const std::string& schema, std::string* snapshot) {
  // The count and the rows come from one snapshot, which the other connections share; it is
  // held for this schema only.
  snapshot->clear();
  RETURN_IF_ERROR(beginReading(db_));
  Status exported = queryText(db_, "SELECT pg_catalog.pg_export_snapshot()", snapshot);
  if (exported.ok()) return Status();
  // One line: the first of the server's message.
  std::string why = exported.text().substr(0, exported.text().find('\n'));
  logf("Schema [%s] is exported over one connection: the server cannot share a snapshot (%s)",
       {schema, why});
  snapshot->clear();
  RETURN_IF_ERROR(execCommand(db_, "ROLLBACK"));
  return beginReading(db_);
}

Status SchemaTransactions::sendCount(const std::string& schema, const std::string& q, bool share,
                                     std::string* snapshot) {
  snapshot->clear();
  if (!sentAhead_.empty() && sentAhead_ == schema) {
    sentAhead_.clear();
    return Status();
  }
  std::string count = countQuery(q);
  if (share) {
    RETURN_IF_ERROR(beginShared(schema, snapshot));
  } else {
    // The transaction begins in the same round trip.
    count = beginSql(db_) + "; " + count;
  }
  return sendQuery(db_, count);
}

Status SchemaTransactions::receiveCount(int64_t* n) { return receiveInt64(db_, n); }

Status SchemaTransactions::ahead(const std::string* next, std::unique_ptr<SentAhead>* out) {
  *out = std::make_unique<SentAhead>();
  if (next == nullptr || !nameProblem(*next, hostPlatform()).empty()) return Status();
  std::string nextQ;
  RETURN_IF_ERROR(quoteIdentifier(db_, *next, &nextQ));
  (*out)->next = *next;
  (*out)->sql = "COMMIT; " + beginSql(db_) + "; " + countQuery(nextQ);
  return Status();
}

Status SchemaTransactions::end(const std::vector<PGconn*>& conns, const SentAhead& ahead) {
  if (ahead.sent) {
    // Its COMMIT comes first in what was sent.
    RETURN_IF_ERROR(ahead.status);
    RETURN_IF_ERROR(receiveCommand(db_));
    sentAhead_ = ahead.next;
    return Status();
  }
  for (PGconn* c : conns) RETURN_IF_ERROR(execCommand(c, "COMMIT"));
  return Status();
}

Status SchemaTransactions::commit() { return execCommand(db_, "COMMIT"); }
