// Reading the records of one schema in export order: with each record's content, or without it
// and the content fetched afterwards, in the same snapshot, for the records that need it.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "record.h"
#include "record_query.h"
#include "status.h"
#include "worker.h"

// Where readRecords() puts the records it reads, and who decides which content is fetched.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // On the reading thread: the next `n` records are read into record(0) to record(n - 1).
  virtual void begin(size_t n) = 0;
  // On the reading thread or one of its helpers, once for each `i` of the records begun: the
  // empty record that record `i` is read into.
  virtual Record& record(size_t i) = 0;
  // On the thread that read record `i` without its content, right after: whether its content
  // is needed. Never called for records read with their content.
  virtual bool needsContent(size_t i) = 0;
  // On the reading thread, in export order: record `i` is complete. False stops the reading.
  virtual bool take(size_t i) = 0;
  // On the reading thread, about to wait for the server: the records taken so far may go on
  // now. (The sink may hold back the news of a few records taken, to tell it once for many.)
  virtual void pause() {}
};

// Reads the records of recordQuery(q, lo, hi) over `conn`, inside the caller's transaction, into
// `sink`, which takes each one in export order. Without content, the sink says of each record
// (on this thread or on the `helpers`, several at once) whether its content is needed; that
// content is fetched in batches and the records are taken as it comes. The helpers are made as
// needed and stay the caller's, for its next reads; none runs a job once this returns.
Status readRecords(PGconn* conn, const RecordQuery& q, const std::string& lo, const std::string& hi,
                   RecordSink& sink, std::vector<std::unique_ptr<Worker>>& helpers);

// Reads the records of recordQuery(q, "", "") as readRecords() does, with no content ever
// fetched, and gives each one in export order to `each`, which returns false to stop.
Status readEachRecord(PGconn* conn, const RecordQuery& q,
                      const std::function<bool(const Record&)>& each);
