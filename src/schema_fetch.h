// The fetch of one schema's records: its ranges of the export order over the connections that
// share its snapshot, the names looked up and the content decoded off the order
// (RecordPreparer), and the records handed on in export order (OrderedFetch).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "export_folder.h"
#include "ordered_fetch.h"
#include "pipeline.h"
#include "record_preparer.h"
#include "record_query.h"
#include "record_source.h"
#include "schema_transaction.h"
#include "status.h"

// The ranges in which one connection reads, with their content, the records of a schema whose
// stored files keep `outOfLineBytes` out of line: one statement that streams much content
// stored out of line can grow dearer for each value as it goes on (400 values of 1.4 MB took
// 1.8-2.1 s in one statement, 1.2-1.5 s in four).
size_t rangesOutOfLine(int64_t outOfLineBytes);

// Sets `*ranges` to the ranges of the export order of the schema `q`, whose stored files' table
// is `files`, that its connections take in turn: several per connection when `snapshot` is set
// (several connections), so that one slow range does not leave the others idle; otherwise
// `oneConnection` ranges, read one after another.
Status cutRanges(PGconn* db, const std::string& q, const FilesTable& files,
                 const std::string& snapshot, int jobs, size_t oneConnection,
                 std::vector<std::pair<std::string, std::string>>* ranges);

// What the threads of a schema's fetch use. It lives on the heap: after an error the fetch is
// abandoned with it, never destroyed.
struct SchemaFetch {
  std::unique_ptr<RecordPreparer> preparer;
  std::unique_ptr<SentAhead> ahead;  // set by the caller before start()
  std::unique_ptr<PgRecordSource> source;
  std::unique_ptr<OrderedFetch> fetch;  // last: destroyed first

  // Starts fetching the `total` records of `query` in `ranges` over `conns` (the first one's
  // transaction sends what comes after the schema, once its rows are read), on the threads of
  // `pipeline`, preparing them for `folder`; `verify` as for RecordPreparer.
  void start(Pipeline& pipeline, ExportFolder& folder, bool verify,
             const std::vector<PGconn*>& conns, RecordQuery query,
             std::vector<std::pair<std::string, std::string>> ranges, int64_t total);
};
