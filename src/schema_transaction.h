// The transactions of a run's schemas on its first connection, one schema after another: each
// begun read-only in one snapshot (exported for the other connections when they share it),
// counted, and committed. With one connection, the commit of a schema and the begin and count of
// the next are sent together once its rows are read, so that the server counts while its last
// files are made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "status.h"

// Begins a read-only repeatable-read transaction on `conn`, under transactionSettings(), in
// the snapshot whose SQL literal is `snapshot` when one is given.
Status beginReading(PGconn* conn, const std::string& snapshot = "");

// The query that counts the attachment records of a schema quoted as an SQL identifier.
std::string countQuery(const std::string& quotedSchema);

// Sets `*large` to whether the attachments' table of the schema quoted `quotedSchema` takes at
// least `bytes` on disk (a view or a partitioned table takes none): whether its count takes long.
Status attachmentsAtLeast(PGconn* conn, const std::string& quotedSchema, uint64_t bytes,
                          bool* large);

// What is sent ahead for the next schema, on the fetching thread once the rows are read. It must
// outlive that thread's use of it: after a database error it is left in place.
struct SentAhead {
  std::string next;  // the schema sent ahead
  std::string sql;   // empty: nothing is sent ahead
  Status status;
  bool sent = false;  // read once the fetch has ended

  // What the fetching thread runs on `conn`, the first connection; null when nothing is sent.
  std::function<void()> sender(PGconn* conn);
};

// Only the deciding thread calls it.
class SchemaTransactions {
 public:
  // Works on `db`, the run's first connection.
  explicit SchemaTransactions(PGconn* db) : db_(db) {}

  // Whether the begin and count of `schema` were sent ahead with the last schema's commit.
  bool sentAhead(const std::string& schema) const {
    return !sentAhead_.empty() && sentAhead_ == schema;
  }

  // Begins the transaction of `schema` (quoted `q`), unless it was sent ahead, and sends its
  // count, which receiveCount() reads. With `share`, sets `*snapshot` to the snapshot the other
  // connections may adopt, or to empty when the server cannot export one (a line says why).
  // With a `counter` (not null) the count goes there, in the transaction's snapshot, so that the
  // first connection is free at once (countApart()); where the snapshot cannot be shared with it,
  // the count stays on the first connection, and nothing more is said.
  Status sendCount(const std::string& schema, const std::string& q, bool share, PGconn* counter,
                   std::string* snapshot);
  // Whether the count sent is on the counter: the first connection is free until it is read.
  bool countApart() const { return countOn_ != db_; }
  // Reads the count that sendCount() sent.
  Status receiveCount(int64_t* n);

  // What to send ahead once the rows of the current schema are read: its commit, and the begin
  // and count of `next` (null: none, or a name the folder tree cannot hold).
  Status ahead(const std::string* next, std::unique_ptr<SentAhead>* out);

  // Ends the current schema's transaction on each of `conns` (the first connection first), or,
  // when `ahead` was sent, reads its commit: the next schema then begins with its count sent.
  Status end(const std::vector<PGconn*>& conns, const SentAhead& ahead);
  // Ends the current schema's transaction on the first connection.
  Status commit();

 private:
  // Begins the transaction with a snapshot to share, or without one (`*why` then says why the
  // server cannot export it).
  Status beginExported(std::string* snapshot, std::string* why);

  PGconn* const db_;
  PGconn* countOn_ = db_;  // where the count sent is read
  std::string sentAhead_;  // the schema whose begin and count were sent and not read yet
};
