/*
 * Reads one range of the export order over one reader's connection, as shared work items: a batch
 * is allocated, its records are filled in place, `inspect` says which need content, and `emit`
 * takes each on. Cancelling uses objects made at construction, one per connection.
 */
#include "record_source.h"

PgRecordSource::PgRecordSource(std::vector<PGconn*> conns, RecordQuery query,
                               std::vector<std::pair<std::string, std::string>> bounds)
    : conns_(std::move(conns)), query_(std::move(query)), bounds_(std::move(bounds)) {
  // Walks the member, as the parameter has been moved from by now.
  for (PGconn* c : conns_) cancels_.push_back(PQgetCancel(c));
}

PgRecordSource::~PgRecordSource() {
  for (PGcancel* c : cancels_) PQfreeCancel(c);  // null is allowed
}

namespace {

// The records of a batch read as work items: the records layer reads them in place, the stage
// above says which content it needs and takes them on.
class WorkItemSink : public RecordSink {
 public:
  WorkItemSink(const std::function<bool(WorkItem&)>& inspect,
               const std::function<bool(std::shared_ptr<WorkItem>)>& emit)
      : inspect_(inspect), emit_(emit) {}
  void begin(size_t n) override {
    batch_.clear();
    for (size_t i = 0; i < n; ++i) batch_.push_back(std::make_shared<WorkItem>());
  }
  Record& record(size_t i) override { return batch_[i]->record; }
  bool needsContent(size_t i) override { return inspect_(*batch_[i]); }
  // Moves the item out, leaving slot `i` null: record(i) and needsContent(i) must not be called
  // again before the next begin().
  bool take(size_t i) override { return emit_(std::move(batch_[i])); }
  void pause() override { emit_(nullptr); }

 private:
  // References, not copies: both callables must outlive the sink, which lives only within read().
  const std::function<bool(WorkItem&)>& inspect_;
  const std::function<bool(std::shared_ptr<WorkItem>)>& emit_;
  std::vector<std::shared_ptr<WorkItem>> batch_;
};

}  // namespace

Status PgRecordSource::read(size_t reader, size_t range,
                            const std::function<bool(WorkItem&)>& inspect,
                            const std::function<bool(std::shared_ptr<WorkItem>)>& emit,
                            std::vector<std::unique_ptr<Worker>>& helpers) {
  WorkItemSink sink(inspect, emit);
  return readRecords(conns_[reader], query_, bounds_[range].first, bounds_[range].second, sink,
                     helpers);
}

void PgRecordSource::cancel() {
  for (PGcancel* c : cancels_) {
    char why[256];
    // This only sends a request: a running query then ends with an error on its reader's thread,
    // while one already finished is unaffected.
    if (c != nullptr) PQcancel(c, why, sizeof why);
  }
}
