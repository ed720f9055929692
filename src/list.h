// Planning a run (--list): for each schema, how many of its records are already there and how
// many files of how many bytes a run would write, from the records and a look-up per name, with
// no content read and nothing created.
#pragma once

#include <string>
#include <vector>

#include "db.h"
#include "run_counts.h"
#include "schema_transaction.h"
#include "status.h"

// Logs what a run would do with each of `schemas`, read over `db` in the transactions of
// `transactions`, then the total and the space free, and the end of the program. A schema that
// the run could not export counts in `*counts`. An error is a database error.
Status listSchemas(PGconn* db, SchemaTransactions& transactions,
                   const std::vector<std::string>& schemas, RunCounts* counts);
