#include "record_source.h"

PgRecordSource::PgRecordSource(std::vector<PGconn*> conns, RecordQuery query,
                               std::vector<std::pair<std::string, std::string>> bounds)
    : conns_(std::move(conns)), query_(std::move(query)), bounds_(std::move(bounds)) {
  for (PGconn* c : conns_) cancels_.push_back(PQgetCancel(c));
}

PgRecordSource::~PgRecordSource() {
  for (PGcancel* c : cancels_) PQfreeCancel(c);  // null is allowed
}

Status PgRecordSource::read(size_t reader, size_t range, const std::function<bool(Row&)>& inspect,
                            const std::function<bool(std::shared_ptr<Row>)>& emit) {
  return readRecords(conns_[reader], query_, bounds_[range].first, bounds_[range].second, inspect,
                     emit);
}

void PgRecordSource::cancel() {
  for (PGcancel* c : cancels_) {
    char why[256];
    if (c != nullptr) PQcancel(c, why, sizeof why);
  }
}
