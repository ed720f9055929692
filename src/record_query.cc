#include "record_query.h"

#include <string>
#include <vector>

#include "db.h"
#include "record.h"

namespace {

// The order of the export: by stored file, and within one by attachment, so that it is total.
constexpr const char* kOrder = " order by f.guid, a.guid, a.estensionefile ";

// The recursive query `cte`(oid, root) of the table `name` of the schema whose name is the SQL
// literal `schema` (the root), and of every table that inherits from it or is one of its
// partitions.
std::string selfAndHeirs(const std::string& cte, const std::string& schema, const char* name) {
  return cte +
         "(oid, root) as (select c.oid, true from pg_catalog.pg_class c join "
         "pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace where "
         "n.nspname OPERATOR(pg_catalog.=) " +
         schema + " and c.relname OPERATOR(pg_catalog.=) '" + name +
         "' union all select i.inhrelid, false from pg_catalog.pg_inherits i join " + cte +
         " on i.inhparent OPERATOR(pg_catalog.=) " + cte + ".oid)";
}

// Whether every table of the recursive query `cte` is a plain, partitioned or materialized one.
std::string allPhysical(const std::string& cte) {
  return "(select pg_catalog.bool_and(c.relkind OPERATOR(pg_catalog.=) ANY "
         "('{r,p,m}'::pg_catalog.\"char\"[])) from " +
         cte + " join pg_catalog.pg_class c on c.oid OPERATOR(pg_catalog.=) " + cte + ".oid)";
}

}  // namespace

std::string joinWhere(std::string_view quotedSchema) {
  std::string s(quotedSchema);
  // Every operator and function is pg_catalog's: no object another user made can take part.
  return " from " + s + ".tb_files f join " + s +
         ".tb_allegati a on (a.guidfile OPERATOR(pg_catalog.=) f.guid) where "
         "pg_catalog.length(coalesce(a.estensionefile,'')) OPERATOR(pg_catalog.>) 0 ";
}

bool boundsReferences(const RecordQuery& q, const std::string& lo, const std::string& hi) {
  return q.boundReferences && !(lo.empty() && hi.empty());
}

std::string recordQuery(const RecordQuery& q, const std::string& lo, const std::string& hi) {
  std::string where = joinWhere(q.quotedSchema);
  std::vector<std::string> keys{"f.guid"};
  if (boundsReferences(q, lo, hi)) keys.push_back("a.guidfile");
  for (const std::string& key : keys) {
    if (!lo.empty()) where += "and " + key + " OPERATOR(pg_catalog.>) " + lo + " ";
    if (!hi.empty()) where += "and " + key + " OPERATOR(pg_catalog.<=) " + hi + " ";
  }
  // The description plays no part in the export: it is not read.
  if (q.withContent) return "select a.guid, a.estensionefile, f.dati " + where + kOrder;
  // Ordered first, then measured: the sort carries the value as stored (a large one as its
  // pointer), as the content query's does, instead of the first characters of every row, and
  // octet_length() and a leading substring() are answered from the value's header and first
  // slice, so the rest of a large content is never read.
  return "select guid, estensionefile, pg_catalog.octet_length(dati), pg_catalog.substr(dati, 1, " +
         std::to_string(kHeadBytes) +
         "), t, o from (select f.guid as k, a.guid, a.estensionefile, f.dati, " +
         (q.neverContent ? "NULL::pg_catalog.tid as t, NULL::pg_catalog.oid as o"
                         : "f.ctid as t, f.tableoid as o") +
         where + kOrder + "offset 0) r order by k, guid, estensionefile";
}

Status filesTable(PGconn* conn, const std::string& schema, bool forRanges, FilesTable* t) {
  *t = FilesTable{};
  std::string literal;
  Status s = quoteLiteral(conn, schema, &literal);
  if (!s.ok()) return s;
  // A plain, partitioned or materialized table keeps a row where the snapshot saw it, in the
  // physical table that tableoid names; a view or a foreign table has no address that finds it
  // again, and neither has a table with such a one among its inheritance children or partitions.
  std::string sql = "with recursive " + selfAndHeirs("t", literal, "tb_files");
  if (forRanges) sql += ", " + selfAndHeirs("g", literal, "tb_allegati");
  sql += " select " + allPhysical("t");
  // The attachments' reference is bounded only where the server itself compares it: a view may
  // hide a foreign table, and a foreign server may order by collations of its own.
  if (forRanges) {
    sql +=
        ", (select coalesce(pg_catalog.sum(pg_catalog.pg_relation_size(t.oid)), 0) "
        "OPERATOR(pg_catalog./) "
        "pg_catalog.current_setting('block_size')::pg_catalog.int8 from t)::pg_catalog.int8, "
        "(select fa.atttypid OPERATOR(pg_catalog.=) ga.atttypid and fa.attcollation "
        "OPERATOR(pg_catalog.=) ga.attcollation from t join g on t.root and g.root join "
        "pg_catalog.pg_attribute fa on fa.attrelid OPERATOR(pg_catalog.=) t.oid and fa.attname "
        "OPERATOR(pg_catalog.=) 'guid' join pg_catalog.pg_attribute ga on ga.attrelid "
        "OPERATOR(pg_catalog.=) g.oid and ga.attname OPERATOR(pg_catalog.=) 'guidfile') and " +
        allPhysical("g");
  }
  PgResult r;
  s = queryRows(conn, sql, &r);
  if (!s.ok()) return s;
  if (PQntuples(r.get()) != 1) return Status();
  t->physical = std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
  if (!forRanges) return Status();
  t->keysAlike = std::string_view(PQgetvalue(r.get(), 0, 2)) == "t";
  return columnInt64(r.get(), 1, &t->pages);
}

Status outOfLineSizes(PGconn* conn, std::map<std::string, int64_t>* sizes) {
  sizes->clear();
  PgResult r;
  // The pages the statistics give, which take no lock: a size read from the table itself would
  // wait behind anyone who holds any schema's tb_files.
  Status s = queryRows(
      conn,
      "select n.nspname, t.relpages::pg_catalog.int8 OPERATOR(pg_catalog.*) "
      "pg_catalog.current_setting('block_size')::pg_catalog.int8 from pg_catalog.pg_class c "
      "join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace join "
      "pg_catalog.pg_class t on t.oid OPERATOR(pg_catalog.=) c.reltoastrelid where c.relname "
      "OPERATOR(pg_catalog.=) 'tb_files' and t.relpages OPERATOR(pg_catalog.>) 0",
      &r);
  for (int i = 0; s.ok() && i < PQntuples(r.get()); ++i) {
    NullText name;
    std::string nameBytes;
    int64_t bytes = 0;
    s = columnText(r.get(), 0, &name, &nameBytes, i);
    if (s.ok()) s = columnInt64(r.get(), 1, &bytes, i);
    if (s.ok()) (*sizes)[std::string(name.value)] = bytes;
  }
  return s;
}
