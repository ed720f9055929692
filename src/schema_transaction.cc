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

Status attachmentsAtLeast(PGconn* conn, const std::string& quotedSchema, uint64_t bytes,
                          bool* large) {
  *large = false;
  std::string table;
  RETURN_IF_ERROR(quoteLiteral(conn, quotedSchema + ".tb_allegati", &table));
  int64_t size = 0;
  RETURN_IF_ERROR(queryInt64(
      conn, "SELECT pg_catalog.pg_relation_size(" + table + "::pg_catalog.regclass)", &size));
  *large = size >= 0 && static_cast<uint64_t>(size) >= bytes;
  return Status();
}

std::function<void()> SentAhead::sender(PGconn* conn) {
  if (sql.empty()) return nullptr;
  return [this, conn] {
    status = sendQuery(conn, sql);
    sent = true;
  };
}

Status SchemaTransactions::beginExported(std::string* snapshot, std::string* why) {
  snapshot->clear();
  why->clear();
  RETURN_IF_ERROR(beginReading(db_));
  Status exported = queryText(db_, "SELECT pg_catalog.pg_export_snapshot()", snapshot);
  if (exported.ok()) return Status();
  // One line: the first of the server's message.
  *why = exported.text().substr(0, exported.text().find('\n'));
  snapshot->clear();
  RETURN_IF_ERROR(execCommand(db_, "ROLLBACK"));
  return beginReading(db_);
}

Status SchemaTransactions::sendCount(const std::string& schema, const std::string& q, bool share,
                                     PGconn* counter, std::string* snapshot) {
  snapshot->clear();
  countOn_ = db_;
  if (sentAhead(schema)) {
    sentAhead_.clear();
    return Status();
  }
  std::string count = countQuery(q);
  // The transaction begins in the same round trip.
  if (!share && counter == nullptr) return sendQuery(db_, beginSql(db_) + "; " + count);
  // The count and the rows come from one snapshot, which the other connections share; it is
  // held for this schema only.
  std::string exported, why;
  RETURN_IF_ERROR(beginExported(&exported, &why));
  if (share && !why.empty()) {
    logf("Schema [%s] is exported over one connection: the server cannot share a snapshot (%s)",
         {schema, why});
  }
  if (share) *snapshot = exported;
  if (counter != nullptr && !exported.empty()) {
    std::string literal;
    RETURN_IF_ERROR(quoteLiteral(db_, exported, &literal));
    // A counter that cannot adopt it (gone, or on another server of a list of hosts) is only
    // a help lost.
    if (beginReading(counter, literal).ok()) {
      countOn_ = counter;
    } else {
      (void)execCommand(counter, "ROLLBACK");
    }
  }
  return sendQuery(countOn_, count);
}

Status SchemaTransactions::receiveCount(int64_t* n) {
  RETURN_IF_ERROR(receiveInt64(countOn_, n));
  if (countOn_ == db_) return Status();
  PGconn* counter = countOn_;
  countOn_ = db_;
  return execCommand(counter, "COMMIT");
}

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
