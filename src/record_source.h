// Where OrderedFetch reads the records of a schema from: ranges of the export order, each read by
// one of a few readers at a time. The PostgreSQL source reads each range over a connection of its
// own; the tests drive the fetch with a fake.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "read_records.h"
#include "status.h"
#include "work_item.h"
#include "worker.h"

class RecordSource {
 public:
  virtual ~RecordSource() = default;

  // How many readers may read at once, and how many ranges there are.
  virtual size_t readers() const = 0;
  virtual size_t ranges() const = 0;

  // On reader `reader`'s own thread (one call at a time per reader): reads range `range` and
  // hands each record in export order to `emit`, which returns false to stop, and null before
  // it waits for more (RecordSink::pause), and at its end; `inspect` and `helpers` (the reader's
  // own) as for readRecords().
  virtual Status read(size_t reader, size_t range, const std::function<bool(WorkItem&)>& inspect,
                      const std::function<bool(std::shared_ptr<WorkItem>)>& emit,
                      std::vector<std::unique_ptr<Worker>>& helpers) = 0;

  // Any thread: asks that what the readers are reading stop coming.
  virtual void cancel() = 0;
};

// The records of `query` over `conns`, one reader per connection, within the caller's
// transactions; `bounds` are the ranges' lower and upper bounds, as for recordQuery(). The
// cancel objects are made here, before any reading, since a connection in use by its reader
// must not be touched by another thread.
class PgRecordSource : public RecordSource {
 public:
  PgRecordSource(std::vector<PGconn*> conns, RecordQuery query,
                 std::vector<std::pair<std::string, std::string>> bounds);
  ~PgRecordSource() override;
  PgRecordSource(const PgRecordSource&) = delete;
  PgRecordSource& operator=(const PgRecordSource&) = delete;

  size_t readers() const override { return conns_.size(); }
  size_t ranges() const override { return bounds_.size(); }
  Status read(size_t reader, size_t range, const std::function<bool(WorkItem&)>& inspect,
              const std::function<bool(std::shared_ptr<WorkItem>)>& emit,
              std::vector<std::unique_ptr<Worker>>& helpers) override;
  void cancel() override;

 private:
  const std::vector<PGconn*> conns_;
  const RecordQuery query_;
  const std::vector<std::pair<std::string, std::string>> bounds_;
  std::vector<PGcancel*> cancels_;
};
