// Reads the rows of the export's row query for one schema, one at a time as the export does,
// and discards them: the fetch limit of a run. With --without-content, the query a rerun reads
// its records with (stored length and first characters, no content): the fetch limit of a rerun.
// Usage: fetch_only SCHEMA [--without-content] (connection from PG*).
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "db.h"
#include "export_attachment.h"
#include "record_query.h"

int main(int argc, char** argv) {
  bool withContent = argc == 2;
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "--without-content")) {
    std::fprintf(stderr, "usage: fetch_only SCHEMA [--without-content]\n");
    return 64;
  }
  auto start = std::chrono::steady_clock::now();
  PgConn conn{PQconnectdb("")};
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn.get()));
    return 2;
  }
  std::string quoted;
  if (!quoteIdentifier(conn.get(), argv[1], &quoted).ok()) return 2;
  std::string sql = recordQuery(RecordQuery{quoted, withContent, !withContent}, "", "");
  if (!PQsendQuery(conn.get(), sql.c_str()) || !PQsetSingleRowMode(conn.get())) return 2;
  long rows = 0;
  long long bytes = 0;
  while (PGresult* r = PQgetResult(conn.get())) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      ++rows;
      bytes += withContent ? PQgetlength(r, 0, PQnfields(r) - 1) : 0;  // the content
    } else if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s", PQresultErrorMessage(r));
      PQclear(r);
      return 2;
    }
    PQclear(r);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld rows, %lld content bytes, %.3f s\n", rows, bytes, s);
  return 0;
}
