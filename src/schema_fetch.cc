#include "schema_fetch.h"

#include <algorithm>

#include "split_ranges.h"

namespace {

// Ranges per connection, and the rows that may wait per range for the ones before it.
constexpr size_t kRangesPerJob = 4;
constexpr size_t kRangeBufferBytes = 4u << 20;
// The content stored out of line that one statement streams at most, about. Past about 120 MB
// of values of one size in one statement, the server gave back the memory of each value and
// faulted it in again for the next. Cut at 64 MiB, values of many sizes took a few per cent more.
constexpr int64_t kStatementOutOfLineBytes = int64_t{128} << 20;

}  // namespace

size_t rangesOutOfLine(int64_t outOfLineBytes) {
  if (outOfLineBytes <= kStatementOutOfLineBytes) return 1;
  return static_cast<size_t>((outOfLineBytes + kStatementOutOfLineBytes - 1) /
                             kStatementOutOfLineBytes);
}

Status cutRanges(PGconn* db, const std::string& q, const FilesTable& files,
                 const std::string& snapshot, int jobs, size_t oneConnection,
                 std::vector<std::pair<std::string, std::string>>* ranges) {
  std::vector<std::string> bounds;
  size_t wanted = snapshot.empty() ? oneConnection : static_cast<size_t>(jobs) * kRangesPerJob;
  if (wanted > 1) RETURN_IF_ERROR(splitRanges(db, q, files, wanted, &bounds));
  for (size_t i = 0; i <= bounds.size(); ++i) {
    ranges->emplace_back(i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : "");
  }
  return Status();
}

void SchemaFetch::start(Pipeline& pipeline, ExportFolder& folder, bool verify,
                        const std::vector<PGconn*>& conns, RecordQuery query,
                        std::vector<std::pair<std::string, std::string>> ranges, int64_t total) {
  preparer = std::make_unique<RecordPreparer>(folder, verify);
  source = std::make_unique<PgRecordSource>(conns, std::move(query), std::move(ranges));
  RecordPreparer* p = preparer.get();
  fetch = std::make_unique<OrderedFetch>(
      pipeline.fetching, pipeline.shared.budget, *source,
      static_cast<uint64_t>(std::max<int64_t>(total, 0)), kRangeBufferBytes,
      [p](WorkItem& row) { return p->inspect(row); },
      [p](WorkItem& row, const std::function<void()>& handOn) { return p->prepare(row, handOn); },
      ahead->sender(conns[0]));
}
