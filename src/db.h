// Thin ownership wrappers over libpq: a connection, results, and a row stream that delivers one
// row at a time as the server sends it.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"
#include "status.h"

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, ConnCloser>;
using PgResult = std::unique_ptr<PGresult, ResultClearer>;

// Where the messages that a server sends beside its results go: `line` gets each one as one text
// ("Server NOTICE: ..."); debug and log messages, which a role may ask for, never come. It must
// outlive the connections it is given to, and may be called on the thread of any of them.
struct ServerMessages {
  void (*line)(const std::string& text);
};

// Opens a connection for `settings` with UTF-8 as the client encoding and the session set as
// transactionSettings() sets a transaction. Every message the server sends on it, from its
// start-up on, goes to `messages`. On failure `*conn` is reset and the error carries libpq's
// message.
Status openDb(const ConnSettings& settings, const ServerMessages& messages, PgConn* conn);

// The SET LOCAL commands that every transaction of the tool runs right after its BEGIN (and a
// snapshot it adopts): names resolved in pg_catalog only, no statement, lock, idle, idle
// session or transaction timeout, no debug messages. The session has them too; in the transaction
// they also hold through a pooler that gives each transaction another server session.
std::string transactionSettings(PGconn* conn);

// Opens connections for `settings` until `*conns` holds `n`, all at once, since each one costs
// the server a process and the authentication a round of key stretching. On failure the error is
// the first connection's that failed, and `*conns` keeps those that opened.
Status openDbs(const ConnSettings& settings, const ServerMessages& messages, size_t n,
               std::vector<PgConn>* conns);

// `name` quoted as an SQL identifier by libpq.
Status quoteIdentifier(PGconn* conn, std::string_view name, std::string* quoted);

// `text` quoted as an SQL literal by libpq.
Status quoteLiteral(PGconn* conn, std::string_view text, std::string* quoted);

// Runs `sql`, a statement that yields no rows.
Status execCommand(PGconn* conn, const std::string& sql);

// Runs `sql`, which must yield at least one row, and reads the first column of its first row as
// text (NULL reads as empty text).
Status queryText(PGconn* conn, const std::string& sql, std::string* out);

// A text column: its value, or NULL (read as empty text with `valid` cleared).
struct NullText {
  std::string_view value;
  bool valid = false;
};

// Column `col` of row `row` of `r` as text. A bytea column gives the stored bytes, decoded from
// the server's form into `*bytes`, which `out` then points into.
Status columnText(const PGresult* r, int col, NullText* out, std::string* bytes, int row = 0);

// Column `col` of row `row` of `r` as a 64-bit integer.
Status columnInt64(const PGresult* r, int col, int64_t* out, int row = 0);

// Runs `sql` and sets `*r` to its rows, all at once.
Status queryRows(PGconn* conn, const std::string& sql, PgResult* r);

// One row of a query, delivered as it arrives. Run with start(), then call next() until it
// reports the end; every row is released before the next one is read.
class RowStream {
 public:
  explicit RowStream(PGconn* conn) : conn_(conn) {}
  ~RowStream();

  // Sends `sql` and asks for its rows one at a time.
  Status start(const std::string& sql);

  // Reads the next row. `*more` is false at the end of the stream, which is reached only when
  // the server has reported the query complete; an error from the server, a broken connection
  // or a cut-off stream is an error.
  Status next(bool* more);

  // Column `col` of the current row as text. A bytea column gives the stored bytes.
  Status text(int col, NullText* out) { return columnText(row_.get(), col, out, &unescaped_); }

  // Column `col` of the current row as a 64-bit integer.
  Status int64(int col, int64_t* out) { return columnInt64(row_.get(), col, out); }

  // Hands over the current row, which then outlives the stream's next() calls.
  PgResult takeRow() { return std::move(row_); }

  // Whether next() would wait for the server: the next row has not come whole yet.
  bool wouldWait();

 private:
  PGconn* conn_;
  PgResult row_;
  std::string unescaped_;  // bytes of the last bytea column read
  bool running_ = false;
};

// The rows of an open cursor a batch at a time, the next batch asked of the server while the
// caller works on the last one. While a batch is asked for the connection is busy: settle() frees
// it for other statements. A batch holds at most `maxRows` rows and, rows of any size coming
// alike, about `batchBytes`: it starts at a few rows and grows while the rows are small, so that
// large columns never make a large batch.
class CursorReader {
 public:
  // Reads from the open cursor named `cursor`.
  CursorReader(PGconn* conn, std::string cursor, int maxRows, size_t batchBytes)
      : conn_(conn), cursor_(std::move(cursor)), maxRows_(maxRows), batchBytes_(batchBytes) {}
  ~CursorReader();  // reads what is under way
  CursorReader(const CursorReader&) = delete;
  CursorReader& operator=(const CursorReader&) = delete;

  // Sets `*r` to the next batch, without rows at the end, and asks for the one after it unless
  // that is asked for already.
  Status next(PgResult* r);
  // Waits for the batch asked for, if any, and keeps it for next().
  Status settle();
  // Asks for the batch after the one kept, unless one is asked for already or the end is kept:
  // the server makes it while the caller works on the batches it has.
  Status askAhead();

 private:
  Status send();
  Status receive();

  // The rows to ask for after a batch of `rows` rows that held `bytes`.
  void resize(int rows, size_t bytes);

  PGconn* conn_;
  const std::string cursor_;
  const int maxRows_;
  const size_t batchBytes_;
  int rows_ = 4;        // asked for in the next FETCH
  bool asked_ = false;  // a batch is asked for and not received
  PgResult kept_;       // received, not handed over
};

// Runs `sql`, which must yield at least one row, and reads the first column of its first row as
// a 64-bit integer.
Status queryInt64(PGconn* conn, const std::string& sql, int64_t* out);

// queryInt64() in two steps, so that the caller works while the server runs `sql`: sends it,
// and the connection is busy until receiveInt64() has read its result. `sql` may hold several
// statements: the value is the last one's, and an error in any of them is the error.
Status sendQuery(PGconn* conn, const std::string& sql);
Status receiveInt64(PGconn* conn, int64_t* out);

// Reads the result of the first statement not read yet of those sent with sendQuery(), which
// must be a command; the results after it are left for the next read.
Status receiveCommand(PGconn* conn);
