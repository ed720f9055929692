// The export of one schema: its snapshot, count and folder, then its records in export order:
// fetched over one or several connections, prepared off the order (names looked up, content
// decoded into files of their own), decided in order on this thread (each record's line, its
// count, its file adopted or dropped), and published durably.
#include <algorithm>
#include <functional>
#include <memory>

#include "decide.h"
#include "export_attachment.h"
#include "finishing.h"
#include "log.h"
#include "names.h"
#include "record_preparer.h"
#include "schema_folder.h"
#include "split_ranges.h"

namespace {

// Ranges per connection, and the rows that may wait per range for the ones before it.
constexpr size_t kRangesPerJob = 4;
constexpr size_t kRangeBufferBytes = 4u << 20;

// The ranges of the export order of the schema `q` that its connections take in turn: several
// per connection, so that one slow range does not leave the others idle. One range when
// `snapshot` is empty (one connection).
Status cutRanges(PGconn* db, const std::string& q, const std::string& snapshot, int jobs,
                 std::vector<std::pair<std::string, std::string>>* ranges) {
  std::vector<std::string> bounds;
  if (!snapshot.empty()) {
    RETURN_IF_ERROR(splitRanges(db, q, static_cast<size_t>(jobs) * kRangesPerJob, &bounds));
  }
  for (size_t i = 0; i <= bounds.size(); ++i) {
    ranges->emplace_back(i == 0 ? "" : bounds[i - 1], i < bounds.size() ? bounds[i] : "");
  }
  return Status();
}

// What the threads of a schema's fetch use. It lives on the heap: after an error the fetch is
// abandoned with it, never destroyed.
struct SchemaFetch {
  std::unique_ptr<RecordPreparer> preparer;
  std::unique_ptr<SentAhead> ahead;
  std::unique_ptr<PgRecordSource> source;
  std::unique_ptr<OrderedFetch> fetch;  // last: destroyed first
};

}  // namespace

Status ExportAttachment::countAttachment(const std::string& schema, int64_t* n) {
  (void)schema;  // its count is the one sent
  return transactions_->receiveCount(n);
}

Status ExportAttachment::saveAttachment(const std::string& schema, const std::string* next) {
  pipeline_.finishing.before(schema, &counts_.records);
  logf("Exporting [%s]", {schema});
  if (!schemaNameSafe(schema)) {
    ++counts_.schemasNotExported;
    return Status();
  }
  std::string q;
  RETURN_IF_ERROR(quoteIdentifier(db, schema, &q));
  // The server counts while the folder is made ready.
  std::string snapshot;
  RETURN_IF_ERROR(transactions_->sendCount(schema, q, options_.jobs > 1, &snapshot));
  auto folder = std::make_unique<ExportFolder>(pipeline_.shared);
  Status opened = folder->open(schemaFolderPath(schema));
  int64_t total = 0;
  RETURN_IF_ERROR(countAttachment(schema, &total));
  logf("Schema [%s] has %d attachment record", {schema, total});
  if (!opened.ok()) {
    logf("Schema [%s] not exported: %s", {schema, opened.text()});
    ++counts_.schemasNotExported;
    return transactions_->commit();
  }
  auto decider = std::make_unique<RecordDecider>(*folder, schema, total, options_.verify);
  // Into a folder that held nothing every record needs its content, which then comes with it;
  // otherwise only the records whose file must be written or judged have it fetched.
  bool canWait = false;
  if (!folder->heldNothing()) RETURN_IF_ERROR(contentCanWait(db, schema, &canWait));

  std::vector<std::pair<std::string, std::string>> ranges;
  RETURN_IF_ERROR(cutRanges(db, q, snapshot, options_.jobs, &ranges));
  std::vector<PGconn*> conns;
  RETURN_IF_ERROR(connections_.share(
      schema, snapshot, std::min(static_cast<size_t>(options_.jobs), ranges.size()), &conns));
  auto f = std::make_unique<SchemaFetch>();
  RETURN_IF_ERROR(transactions_->ahead(options_.jobs == 1 ? next : nullptr, &f->ahead));
  f->preparer = std::make_unique<RecordPreparer>(*folder, options_.verify);
  f->source = std::make_unique<PgRecordSource>(conns, RecordQuery{q, !canWait}, std::move(ranges));
  RecordPreparer* p = f->preparer.get();
  f->fetch = std::make_unique<OrderedFetch>(
      pipeline_.fetching, pipeline_.shared.budget, *f->source,
      static_cast<uint64_t>(std::max<int64_t>(total, 0)), kRangeBufferBytes,
      [p](WorkItem& row) { return p->inspect(row); },
      [p](WorkItem& row) { return p->prepare(row); }, f->ahead->sender(conns[0]));

  int64_t decided = 0;
  Status s = decideInOrder(*f->fetch, *decider, &decided);
  if (!s.ok()) {
    // The records decided before the error still have their files published, since files
    // written before it stay. The run ends the process after that, so the fetch is abandoned,
    // never destroyed: a connection that hangs cannot hold the process, and what its threads
    // may still use is left in place.
    f->fetch->abandon();
    (void)f.release();
    pipeline_.finishing.add(schema, std::move(folder), std::move(decider), false, false);
    return s;
  }
  f->fetch.reset();
  // The files are whole: the transactions can end while they are published.
  Status ended = transactions_->end(conns, *f->ahead);
  pipeline_.finishing.add(schema, std::move(folder), std::move(decider), true, ended.ok());
  return ended;
}
