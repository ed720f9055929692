// The rows of one schema in export order: over one connection, or cut into ranges of the export
// order that several connections sharing one snapshot fetch at once, handed on in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "file_writer.h"
#include "schema_export.h"
#include "status.h"

// One fetched row, owned until its record has been handled.
struct Row {
  PgResult result;
  std::string bytes[4];  // a column's bytes, when it is bytea
  NullText id, description, ext, content;
  int64_t counter = 0;
  ExportFolder::Probe probe;
  AheadWrite ahead;

  // Frees the content, keeping the other columns, once `ahead` stands for it.
  void dropContent();
};

// Takes over `result`, a row of the row query, and reads its four columns.
Status readRow(PgResult result, Row* row);

// The weight of a row waiting in memory: its content and what a row costs beyond it.
size_t rowWeight(const Row& row);

// The row query of the records of `quotedSchema` whose stored file id is above `lo` and at most
// `hi` (SQL literals; an empty one is no bound), in export order.
std::string rangeQuery(const std::string& quotedSchema, const std::string& lo,
                       const std::string& hi);

// Cuts the records of `quotedSchema` into at most `ranges` ranges of the export order of about
// the same content size, reading the sizes only, never the content. Sets `*bounds` to the upper
// bounds (SQL literals) of all ranges but the last, in order; empty when the schema is too small
// to be worth cutting. Rows of one stored file always stay in one range.
Status splitRanges(PGconn* conn, const std::string& quotedSchema, size_t ranges,
                   std::vector<std::string>* bounds);

class OrderedFetch {
 public:
  // Starts fetching the rows of `queries`, in export order, over `conns`: each connection takes
  // the next query not yet taken. Each row fetched is given to `prepare` on a thread of a small
  // pool, so that the connection goes on receiving meanwhile, and is handed on once prepared.
  // At most about `bufferBytes` of rows wait per query.
  OrderedFetch(const std::vector<PGconn*>& conns, std::vector<std::string> queries,
               size_t bufferBytes, std::function<void(Row&)> prepare);
  // Cancels what is still running and waits for the threads.
  ~OrderedFetch();
  OrderedFetch(const OrderedFetch&) = delete;
  OrderedFetch& operator=(const OrderedFetch&) = delete;

  // The next row in export order; null at the end of the last query. The first error of any
  // connection ends the stream.
  Status next(std::shared_ptr<Row>* row);

  // Before a fatal stop: cancels what is still running and lets the threads end on their own,
  // so that a connection that hangs cannot hold the process. The object must then never be
  // destroyed.
  void abandon();

 private:
  struct Waiting {
    std::shared_ptr<Row> row;
    size_t range = 0;
    size_t weight = 0;  // counted in its range's bytes
    bool ready = false;
  };
  struct Range {
    std::deque<Waiting> rows;  // elements stay in place while others come and go
    size_t bytes = 0;
    bool done = false;
  };
  void fetch(PGconn* conn);
  void prepareRows();
  void fail(const Status& s);
  void stop();

  const std::vector<PGconn*> conns_;
  const std::vector<std::string> queries_;
  const size_t bufferBytes_;
  const std::function<void(Row&)> prepare_;
  std::mutex mu_;                  // guards what follows
  std::condition_variable work_;   // a row to prepare, or the stop
  std::condition_variable room_;   // room in a range, or the stop
  std::condition_variable ready_;  // the next row, the end, an error or the stop
  std::vector<Range> ranges_;
  size_t taken_ = 0;    // queries taken by a connection
  size_t current_ = 0;  // the range being handed on
  std::deque<Waiting*> toPrepare_;
  bool stop_ = false;
  Status error_;
  std::vector<std::thread> threads_;  // fetching and preparing
};
