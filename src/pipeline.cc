#include "pipeline.h"

#include "log.h"

namespace {

// Decisions whose log lines go out in one write, while records are ready.
constexpr int kLinesAtOnce = 256;

}  // namespace

Status decideInOrder(OrderedFetch& fetch, RecordDecider& decider, int64_t* decided) {
  *decided = 0;
  Status s;
  for (bool more = true; more;) {
    LogBatch lines;
    for (int n = 0; n < kLinesAtOnce && (n == 0 || fetch.ready()); ++n) {
      std::shared_ptr<WorkItem> item;
      s = fetch.next(&item);
      more = s.ok() && item;
      if (!more) break;
      item->counter = ++*decided;
      decider.decide(*item);
      fetch.done(std::move(item));
    }
  }
  return s;
}
