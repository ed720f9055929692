#include "db.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <vector>

#include "socket_wait.h"

namespace {

constexpr Oid kByteaOid = 17;

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Status parseInt64(const char* text, int len, int64_t* out) {
  auto [end, ec] = std::from_chars(text, text + len, *out);
  if (ec != std::errc() || end != text + len) {
    return Status::Error("not a 64-bit integer: \"" + std::string(text, len) + "\"");
  }
  return Status();
}

// Why `r`, a result that is not the one wanted, failed: the server's message, or its status.
std::string resultError(const PGresult* r) {
  std::string why = trimmed(PQresultErrorMessage(r));
  return why.empty() ? "unexpected result: " + std::string(PQresStatus(PQresultStatus(r))) : why;
}

// The result of the statements sent on `conn`, as PQexec gives it: the last one's, which must
// have ended as `want`, or the first error (the server runs none after it). The connection is
// free again.
Status receive(PGconn* conn, ExecStatusType want, PgResult* r) {
  r->reset();
  std::string error;
  while (PgResult next{PQgetResult(conn)}) {
    ExecStatusType st = PQresultStatus(next.get());
    if (error.empty() && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      error = resultError(next.get());
    }
    *r = std::move(next);
  }
  if (!error.empty()) return Status::Error(error);
  if (!*r) return Status::Error(trimmed(PQerrorMessage(conn)));
  if (PQresultStatus(r->get()) != want) return Status::Error(resultError(r->get()));
  return Status();
}

// Runs `sql` and checks that it ended as `want`; `*r` holds the result.
Status run(PGconn* conn, const std::string& sql, ExecStatusType want, PgResult* r) {
  Status s = sendQuery(conn, sql);
  if (!s.ok()) return s;
  return receive(conn, want, r);
}

// The result of the query sent on `conn`, which must have yielded at least one row with at least
// one column.
Status receiveFirst(PGconn* conn, PgResult* r) {
  Status s = receive(conn, PGRES_TUPLES_OK, r);
  if (s.ok() && (PQntuples(r->get()) < 1 || PQnfields(r->get()) < 1)) {
    return Status::Error("no rows in result set");
  }
  return s;
}

// Runs the query `sql`, which must yield at least one row with at least one column.
Status queryFirst(PGconn* conn, const std::string& sql, PgResult* r) {
  Status s = sendQuery(conn, sql);
  if (!s.ok()) return s;
  return receiveFirst(conn, r);
}

// `text` quoted by libpq's `escape` (PQescapeIdentifier or PQescapeLiteral).
Status escaped(PGconn* conn, std::string_view text, char* (*escape)(PGconn*, const char*, size_t),
               std::string* quoted) {
  char* q = escape(conn, text.data(), text.size());
  if (q == nullptr) return Status::Error(trimmed(PQerrorMessage(conn)));
  *quoted = q;
  PQfreemem(q);
  return Status();
}

// A message the server sends beside the results (a NOTICE, a WARNING) becomes one line, marked
// as the server's, for the ServerMessages that `arg` points to. Debug and log chatter, which a
// role may ask for, is left out whatever the role sets.
void passServerMessage(void* arg, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  std::string severity = sev ? sev : "NOTICE";
  if (severity.rfind("DEBUG", 0) == 0 || severity == "LOG") return;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = primary ? primary : trimmed(PQresultErrorMessage(r));
  static_cast<const ServerMessages*>(arg)->line("Server " + severity + ": " + text);
}

// Drives the connection that PQconnectStartParams() began to its end, waiting on its socket as
// PQconnectdb() would, within the connection's connect_timeout when it has one.
Status completeConnection(PGconn* conn) {
  int timeoutMs = -1;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      int seconds = std::atoi(o->val);
      if (seconds > 0) timeoutMs = std::max(seconds, 2) * 1000;  // as libpq rounds it
    }
  }
  PQconninfoFree(options);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(conn) != CONNECTION_BAD && st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    Status waited = waitSocket(PQsocket(conn), st == PGRES_POLLING_WRITING, timeoutMs);
    if (!waited.ok()) return waited;
    st = PQconnectPoll(conn);
  }
  if (PQstatus(conn) == CONNECTION_OK) return Status();
  return Status::Error(trimmed(PQerrorMessage(conn)));
}

// The settings every statement of the tool runs under, whatever the role or the database set:
// names resolved in pg_catalog only, so that no object another user made runs in the tool's
// queries; no timeout that would stop a long export; the server's debug chatter not sent.
// `set` is "SET " for the session or "SET LOCAL " for one transaction.
std::string sessionSettings(PGconn* conn, const char* set) {
  // Each setting only where the server has it, as pg_dump does.
  int version = PQserverVersion(conn);
  std::vector<const char*> settings = {"search_path = pg_catalog", "statement_timeout = 0",
                                       "client_min_messages = notice"};
  if (version >= 90300) settings.push_back("lock_timeout = 0");
  if (version >= 90600) settings.push_back("idle_in_transaction_session_timeout = 0");
  // A connection may wait between schemas for the others to end theirs.
  if (version >= 140000) settings.push_back("idle_session_timeout = 0");
  if (version >= 170000) settings.push_back("transaction_timeout = 0");
  std::string sql;
  for (const char* s : settings) sql.append(sql.empty() ? "" : "; ").append(set).append(s);
  return sql;
}

}  // namespace

Status openDb(const ConnSettings& settings, const ServerMessages& messages, PgConn* conn) {
  std::string url = connectionUrl(settings);
  // Keywords after the expanded URL override it, so the client encoding is always UTF-8. The
  // password is a keyword of its own, outside any text the library may quote back.
  std::vector<const char*> keys = {"dbname", "fallback_application_name", "client_encoding"};
  std::vector<const char*> values = {url.c_str(), "export-attachment", "UTF8"};
  if (settings.password) {
    keys.push_back("password");
    values.push_back(settings.password->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Made step by step, so that the notice receiver is in place before the server's first
  // message, which a role's settings may already send during the start-up.
  conn->reset(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!*conn) return Status::Error("out of memory opening the database connection");
  PQsetNoticeReceiver(conn->get(), passServerMessage, const_cast<ServerMessages*>(&messages));
  Status s = completeConnection(conn->get());
  if (s.ok()) s = execCommand(conn->get(), sessionSettings(conn->get(), "SET "));
  if (!s.ok()) conn->reset();
  return s;
}

std::string transactionSettings(PGconn* conn) { return sessionSettings(conn, "SET LOCAL "); }

Status openDbs(const ConnSettings& settings, const ServerMessages& messages, size_t n,
               std::vector<PgConn>* conns) {
  size_t have = conns->size();
  if (have >= n) return Status();
  std::vector<PgConn> opened(n - have);
  std::vector<Status> status(n - have);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < opened.size(); ++i) {
    threads.emplace_back([&, i] { status[i] = openDb(settings, messages, &opened[i]); });
  }
  for (std::thread& t : threads) t.join();
  Status first;
  for (size_t i = 0; i < opened.size(); ++i) {
    if (status[i].ok()) {
      conns->push_back(std::move(opened[i]));
    } else if (first.ok()) {
      first = status[i];
    }
  }
  return first;
}

Status quoteIdentifier(PGconn* conn, std::string_view name, std::string* quoted) {
  return escaped(conn, name, PQescapeIdentifier, quoted);
}

RowStream::~RowStream() {
  // Read the stream to its end so that the connection is free for the next statement.
  if (running_) {
    while (PgResult r{PQgetResult(conn_)}) {
    }
  }
}

Status RowStream::start(const std::string& sql) {
  if (!PQsendQuery(conn_, sql.c_str())) return Status::Error(trimmed(PQerrorMessage(conn_)));
  running_ = true;
  if (!PQsetSingleRowMode(conn_)) return Status::Error("cannot read the rows one at a time");
  return Status();
}

bool RowStream::wouldWait() {
  if (!running_ || PQisBusy(conn_) == 0) return false;  // a row is here already
  // Read only once the rows received are used up: each read first moves what is left of them to
  // the front of the buffer, which for every row made a stream of small rows quadratic. A
  // connection that fails here fails again in next(), which says why.
  return PQconsumeInput(conn_) == 0 || PQisBusy(conn_) != 0;
}

Status RowStream::next(bool* more) {
  *more = false;
  row_.reset();
  if (!running_) return Status::Error("row stream read after its end");
  row_.reset(PQgetResult(conn_));
  if (!row_) {
    running_ = false;
    return Status::Error("row stream ended before the server completed the query: " +
                         trimmed(PQerrorMessage(conn_)));
  }
  switch (PQresultStatus(row_.get())) {
    case PGRES_SINGLE_TUPLE:
      *more = true;
      return Status();
    case PGRES_TUPLES_OK: {
      row_.reset();
      // The stream is complete; the next result must be the end.
      PgResult extra{PQgetResult(conn_)};
      running_ = extra != nullptr;
      if (extra) return Status::Error("unexpected result after the end of the rows");
      return Status();
    }
    default: {
      Status err = Status::Error(trimmed(PQresultErrorMessage(row_.get())));
      if (err.text().empty()) err = Status::Error(trimmed(PQerrorMessage(conn_)));
      row_.reset();
      return err;
    }
  }
}

Status columnText(const PGresult* r, int col, NullText* out, std::string* bytes, int row) {
  if (r == nullptr || col >= PQnfields(r) || PQntuples(r) <= row)
    return Status::Error("no such column");
  if (PQgetisnull(r, row, col)) {
    *out = NullText{};
    return Status();
  }
  const char* v = PQgetvalue(r, row, col);
  size_t len = static_cast<size_t>(PQgetlength(r, row, col));
  if (PQftype(r, col) == kByteaOid) {
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
    if (raw == nullptr) return Status::Error("out of memory decoding a bytea column");
    bytes->assign(reinterpret_cast<char*>(raw), n);
    PQfreemem(raw);
    *out = NullText{*bytes, true};
    return Status();
  }
  *out = NullText{std::string_view(v, len), true};
  return Status();
}

Status columnInt64(const PGresult* r, int col, int64_t* out, int row) {
  if (r == nullptr || col >= PQnfields(r) || PQntuples(r) <= row)
    return Status::Error("no such column");
  if (PQgetisnull(r, row, col)) return Status::Error("NULL where a number was expected");
  return parseInt64(PQgetvalue(r, row, col), PQgetlength(r, row, col), out);
}

Status queryRows(PGconn* conn, const std::string& sql, PgResult* r) {
  return run(conn, sql, PGRES_TUPLES_OK, r);
}

Status sendQuery(PGconn* conn, const std::string& sql) {
  if (!PQsendQuery(conn, sql.c_str())) return Status::Error(trimmed(PQerrorMessage(conn)));
  return Status();
}

Status receiveCommand(PGconn* conn) {
  PgResult r{PQgetResult(conn)};
  if (!r) return Status::Error(trimmed(PQerrorMessage(conn)));
  if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return Status();
  return Status::Error(resultError(r.get()));
}

Status receiveInt64(PGconn* conn, int64_t* out) {
  PgResult r;
  Status s = receiveFirst(conn, &r);
  if (!s.ok()) return s;
  if (PQgetisnull(r.get(), 0, 0)) return Status::Error("NULL where a number was expected");
  return parseInt64(PQgetvalue(r.get(), 0, 0), PQgetlength(r.get(), 0, 0), out);
}

Status queryInt64(PGconn* conn, const std::string& sql, int64_t* out) {
  Status s = sendQuery(conn, sql);
  if (!s.ok()) return s;
  return receiveInt64(conn, out);
}

Status quoteLiteral(PGconn* conn, std::string_view text, std::string* quoted) {
  return escaped(conn, text, PQescapeLiteral, quoted);
}

Status execCommand(PGconn* conn, const std::string& sql) {
  PgResult r;
  return run(conn, sql, PGRES_COMMAND_OK, &r);
}

Status queryText(PGconn* conn, const std::string& sql, std::string* out) {
  PgResult r;
  Status s = queryFirst(conn, sql, &r);
  if (!s.ok()) return s;
  out->assign(PQgetvalue(r.get(), 0, 0), static_cast<size_t>(PQgetlength(r.get(), 0, 0)));
  return Status();
}

CursorReader::~CursorReader() {
  if (asked_) {
    while (PgResult r{PQgetResult(conn_)}) {
    }
  }
}

void CursorReader::resize(int rows, size_t bytes) {
  if (rows <= 0) return;
  size_t perRow = std::max<size_t>(bytes / static_cast<size_t>(rows), 1);
  size_t fit = std::max<size_t>(batchBytes_ / perRow, 1);
  // Grows by four at most, so that one batch of small rows does not let in many large ones.
  rows_ = static_cast<int>(
      std::min<size_t>({fit, static_cast<size_t>(rows_) * 4, static_cast<size_t>(maxRows_)}));
}

Status CursorReader::send() {
  Status s =
      sendQuery(conn_, "FETCH " + std::to_string(std::min(rows_, maxRows_)) + " FROM " + cursor_);
  asked_ = s.ok();
  return s;
}

Status CursorReader::receive() {
  asked_ = false;
  kept_.reset(PQgetResult(conn_));
  Status s;
  if (!kept_) {
    s = Status::Error(trimmed(PQerrorMessage(conn_)));
  } else if (PQresultStatus(kept_.get()) != PGRES_TUPLES_OK) {
    s = Status::Error(resultError(kept_.get()));
  } else {
    const PGresult* r = kept_.get();
    size_t bytes = 0;
    for (int row = 0; row < PQntuples(r); ++row) {
      for (int col = 0; col < PQnfields(r); ++col)
        bytes += static_cast<size_t>(PQgetlength(r, row, col));
    }
    resize(PQntuples(r), bytes);
  }
  while (PgResult extra{PQgetResult(conn_)}) {  // the end of the statement
  }
  if (!s.ok()) kept_.reset();
  return s;
}

Status CursorReader::next(PgResult* r) {
  Status s;
  if (!kept_ && !asked_) s = send();
  if (s.ok() && !kept_) s = receive();
  if (!s.ok()) return s;
  *r = std::move(kept_);
  return PQntuples(r->get()) > 0 ? askAhead() : Status();
}

Status CursorReader::settle() { return asked_ ? receive() : Status(); }

Status CursorReader::askAhead() {
  if (asked_ || (kept_ && PQntuples(kept_.get()) == 0)) return Status();
  return send();
}
