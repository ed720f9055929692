// Reads the rows of the export's row query for one schema, one at a time as the export does,
// and discards them: the fetch limit of a run. Usage: fetch_only SCHEMA (connection from PG*).
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>

#include "db.h"
#include "export_attachment.h"
#include "records.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_only SCHEMA\n");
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
  std::string sql = recordQuery(RecordQuery{quoted, true}, "", "");
  if (!PQsendQuery(conn.get(), sql.c_str()) || !PQsetSingleRowMode(conn.get())) return 2;
  long rows = 0;
  long long bytes = 0;
  while (PGresult* r = PQgetResult(conn.get())) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      ++rows;
      bytes += PQgetlength(r, 0, 3);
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
