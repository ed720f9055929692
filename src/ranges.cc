#include "ranges.h"

#include <algorithm>
#include <thread>

namespace {

constexpr size_t kRowOverhead = 2048;  // a row's result beyond its content
// A schema whose content is smaller than this per range is fetched in one piece.
constexpr uint64_t kMinRangeBytes = 1u << 20;

}  // namespace

Status splitRanges(PGconn* conn, const std::string& quotedSchema, size_t ranges,
                   std::vector<std::string>* bounds) {
  bounds->clear();
  if (ranges < 2) return Status();
  // One pass: each row's weight, and with the first row the total. octet_length() of a stored
  // value is known without reading (or decompressing) it.
  const std::string weight = "coalesce(octet_length(f.dati),0) + " + std::to_string(kRowOverhead);
  RowStream rows(conn);
  Status s = rows.start("select f.guid, " + weight + ", sum(" + weight + ") over () " +
                        joinWhere(quotedSchema) + " order by f.guid ");
  if (!s.ok()) return s;
  uint64_t sum = 0, share = 0, next = 0;
  std::string last;
  bool cut = false;  // the range is full: cut before the next stored file
  for (;;) {
    bool more = false;
    s = rows.next(&more);
    if (!s.ok()) return s;
    if (!more) break;
    NullText guid;
    int64_t size = 0;
    s = rows.text(0, &guid);
    if (s.ok()) s = rows.int64(1, &size);
    if (s.ok() && share == 0) {
      int64_t all = 0;
      s = rows.int64(2, &all);
      // Too small to be worth cutting: the rest of the stream is read and dropped.
      if (s.ok() && static_cast<uint64_t>(all) < kMinRangeBytes * 2) return Status();
      ranges = static_cast<size_t>(std::min<uint64_t>(ranges, all / kMinRangeBytes));
      share = next = static_cast<uint64_t>(all) / ranges;
    }
    if (!s.ok()) return s;
    if (cut && guid.value != last) {
      std::string literal;
      s = quoteLiteral(conn, last, &literal);
      if (!s.ok()) return s;
      bounds->push_back(literal);
      cut = false;
    }
    last.assign(guid.value);
    sum += static_cast<uint64_t>(size);
    if (sum >= next && bounds->size() + 1 < ranges) {
      cut = true;
      next += share;
    }
  }
  return Status();
}

OrderedFetch::OrderedFetch(const std::vector<PGconn*>& conns, RecordQuery query,
                           std::vector<std::pair<std::string, std::string>> ranges,
                           size_t bufferBytes, std::function<bool(Row&)> inspect,
                           std::function<void(Row&)> prepare)
    : conns_(conns),
      query_(std::move(query)),
      bounds_(std::move(ranges)),
      bufferBytes_(bufferBytes),
      inspect_(std::move(inspect)),
      prepare_(std::move(prepare)),
      ranges_(bounds_.size()) {
  for (PGconn* c : conns_) threads_.emplace_back([this, c] { fetch(c); });
  // Preparing a row (decoding, writing) costs about what receiving it does.
  size_t preparers = std::min<size_t>(2 * conns_.size(), std::thread::hardware_concurrency());
  for (size_t i = 0; i < std::max<size_t>(preparers, 1); ++i) {
    threads_.emplace_back([this] { prepareRows(); });
  }
}

void OrderedFetch::prepareRows() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !toPrepare_.empty(); });
    if (stop_) return;
    Waiting* w = toPrepare_.front();
    toPrepare_.pop_front();
    lock.unlock();
    if (prepare_) prepare_(*w->row);
    // Prepared, a row may weigh less: its content is on disk.
    size_t weight = std::min(w->weight, rowWeight(*w->row));
    lock.lock();
    ranges_[w->range].bytes -= w->weight - weight;
    w->weight = weight;
    w->ready = true;
    room_.notify_all();
    ready_.notify_one();
  }
}

void OrderedFetch::stop() {
  bool unfinished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    unfinished = current_ < ranges_.size();
  }
  work_.notify_all();
  room_.notify_all();
  ready_.notify_all();
  if (unfinished) {
    // Nobody reads the rest: make the server stop sending it.
    for (PGconn* c : conns_) {
      if (PGcancel* cancel = PQgetCancel(c)) {
        char why[256];
        PQcancel(cancel, why, sizeof why);
        PQfreeCancel(cancel);
      }
    }
  }
}

OrderedFetch::~OrderedFetch() {
  stop();
  for (std::thread& t : threads_) t.join();
}

void OrderedFetch::abandon() {
  stop();
  for (std::thread& t : threads_) t.detach();
}

void OrderedFetch::fail(const Status& s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error_.ok()) error_ = s;
  stop_ = true;
  work_.notify_all();
  room_.notify_all();
  ready_.notify_all();
}

void OrderedFetch::fetch(PGconn* conn) {
  for (;;) {
    size_t r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || taken_ == bounds_.size()) return;
      r = taken_++;
    }
    auto emit = [&](std::shared_ptr<Row> row) {
      size_t w = rowWeight(*row);
      std::unique_lock<std::mutex> lock(mu_);
      // A range waits in bounded memory until the ranges before it are handed on.
      room_.wait(lock, [&] {
        return stop_ || ranges_[r].rows.empty() || ranges_[r].bytes + w <= bufferBytes_;
      });
      if (stop_) return false;
      ranges_[r].rows.push_back(Waiting{std::move(row), r, w, false});
      ranges_[r].bytes += w;
      toPrepare_.push_back(&ranges_[r].rows.back());
      work_.notify_one();
      return true;
    };
    Status s = readRecords(conn, query_, bounds_[r].first, bounds_[r].second, inspect_, emit);
    if (!s.ok()) {
      fail(s);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    ranges_[r].done = true;
    ready_.notify_one();
  }
}

Status OrderedFetch::next(std::shared_ptr<Row>* row) {
  row->reset();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!error_.ok()) return error_;
    if (current_ == ranges_.size()) return Status();
    Range& g = ranges_[current_];
    if (!g.rows.empty() && g.rows.front().ready) {
      *row = std::move(g.rows.front().row);
      g.bytes -= g.rows.front().weight;
      g.rows.pop_front();
      room_.notify_all();
      return Status();
    }
    if (g.done && g.rows.empty()) {
      ++current_;
      continue;
    }
    ready_.wait(lock);
  }
}
