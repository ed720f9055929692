#include "ordered_fetch.h"

#include <algorithm>
#include <chrono>

namespace {

// The most that a reader's rows handed on at once may weigh (OrderedFetch::kHandedOnAtOnce).
constexpr size_t kPendingBytes = 256u << 10;
// Rows ready that the deciding thread takes out at once, and the most they may weigh.
constexpr size_t kTakenAtOnce = 64;
constexpr size_t kTakenBytes = 256u << 10;
// Rows a preparing thread takes at once, at most, and the most they may weigh (one row aside).
constexpr size_t kPreparedAtOnce = 16;
constexpr size_t kPreparedBytes = 256u << 10;

}  // namespace

OrderedFetch::OrderedFetch(FetchThreads& threads, OpenFileBudget& budget, RecordSource& source,
                           uint64_t records, size_t bufferBytes,
                           std::function<bool(WorkItem&)> inspect, Prepare prepare,
                           std::function<void()> afterRead)
    : threads_(threads),
      budget_(budget),
      source_(source),
      readers_(source.readers()),
      bufferBytes_(bufferBytes),
      inspect_(std::move(inspect)),
      prepare_(std::move(prepare)),
      afterRead_(std::move(afterRead)),
      spent_(readers_),
      readerEnded_(readers_, false) {
  for (size_t r = 0; r < source.ranges(); ++r) ranges_.emplace_back(&queueBlocks_);
  threads_.ensure(readers_, 0);
  for (size_t i = 0; i < readers_; ++i) {
    threads_.fetchers[i]->submit([this, i] { fetch(i); }, 0);
  }
  expect(records);
}

void OrderedFetch::expect(uint64_t records) {
  // Creating and writing a small file costs the system about what receiving it costs us: as
  // many threads prepare as the disk keeps busy, and two per connection. A small schema gets
  // fewer: its few rows would only keep many threads waking one another (300 schemas of 10
  // records took 0.38 s with 8 threads each, 0.26 s with one).
  unsigned cores = threads_.cores;
  size_t most =
      std::max(std::clamp<size_t>(cores / 2, 2, 8), std::min<size_t>(2 * readers_, cores));
  size_t wanted = std::max<size_t>(readers_, (records + kRowsPerPreparer - 1) / kRowsPerPreparer);
  size_t preparers = std::min(most, wanted);
  threads_.ensure(readers_, preparers);
  for (; preparers_ < preparers; ++preparers_) {
    CondVar* wake = &preparerWakes_.emplace_back();
    threads_.preparers[preparers_]->submit([this, wake] { prepareRows(*wake); }, 0);
  }
}

// While other preparing threads wait, the rows are shared among them; while they are all busy,
// each takes up to kPreparedAtOnce, so that the lock is taken once for many small rows.
bool OrderedFetch::pickLocked(bool retry, std::vector<Waiting*>* batch) {
  size_t idle = idle_.size() + preparersWaking_;
  for (size_t r = current_; r < ranges_.size(); ++r) {
    std::pmr::deque<Waiting*>& q = ranges_[r].toPrepare;
    if (q.empty() || (r > current_ && q.front()->turnedDown && !retry)) continue;
    size_t most = std::clamp<size_t>((q.size() + idle) / (idle + 1), 1, kPreparedAtOnce);
    for (size_t bytes = 0; !q.empty() && batch->size() < most &&
                           (batch->empty() || bytes + q.front()->weight <= kPreparedBytes);) {
      Waiting* w = q.front();
      q.pop_front();
      --unpicked_;
      bytes += w->weight;
      if (r == current_) w->row->turn = std::move(w->turn);
      batch->push_back(w);
    }
    return true;
  }
  return false;
}

// Turns follow the export order, so that a record never waits for room behind a later one: every
// row of the range being handed on gets its turn when the range's turn comes (rows being
// prepared out of turn just then included) or, coming later, as it comes.
void OrderedFetch::giveTurnsLocked() {
  if (current_ == ranges_.size()) return;
  for (Waiting& w : ranges_[current_].rows) {
    if (!w.ready && !w.turn) w.turn = budget_.turn();
  }
}

void OrderedFetch::putBackLocked(Waiting* w, bool turnedDown) {
  w->turnedDown = turnedDown;
  if (w->row->turn) w->turn = std::move(w->row->turn);
  std::pmr::deque<Waiting*>& q = ranges_[w->range].toPrepare;
  // Rows put back together go back in their order, never in the order they came back.
  auto at = std::upper_bound(q.begin(), q.end(), w,
                             [](const Waiting* a, const Waiting* b) { return a->seq < b->seq; });
  q.insert(at, w);
  ++unpicked_;
}

OrderedFetch::Spent OrderedFetch::takeSpentLocked(size_t reader) {
  Spent out;
  std::swap(out, spent_[reader]);
  return out;
}

void OrderedFetch::giveBackDecidedLocked(std::vector<std::shared_ptr<WorkItem>>* ended) {
  for (std::shared_ptr<WorkItem>& row : decided_) {
    size_t r = row->reader;
    (readerEnded_[r] ? *ended : spent_[r].rows).push_back(std::move(row));
  }
  decided_.clear();
}

void OrderedFetch::done(std::shared_ptr<WorkItem> row) {
  // A row still held elsewhere is freed where it is let go, and one that holds a file or a turn
  // at once: the room it holds must not wait for its reader.
  if (row && row.use_count() == 1 && !row->decoded.file && !row->turn) {
    decided_.push_back(std::move(row));
  }
}

CondVar* OrderedFetch::preparerToWakeLocked() {
  if (idle_.empty() || preparersWaking_ > 0) return nullptr;
  CondVar* wake = idle_.back();  // the latest to sleep, whose cache is the warmest
  idle_.pop_back();
  ++preparersWaking_;
  return wake;
}

void OrderedFetch::wakeAllPreparersLocked() {
  for (CondVar* wake : idle_) wake->notifyOne();
  preparersWaking_ += idle_.size();
  idle_.clear();
}

bool OrderedFetch::turnedDownLocked() const {
  for (size_t r = current_ + 1; r < ranges_.size(); ++r) {
    const std::pmr::deque<Waiting*>& q = ranges_[r].toPrepare;
    if (!q.empty() && q.front()->turnedDown) return true;
  }
  return false;
}

void OrderedFetch::handOnLocked(std::vector<std::pair<Waiting*, size_t>>& done, Wakes* wakes,
                                std::vector<OpenTurn>* unused) {
  for (auto& [w, weight] : done) {
    // Not needed to prepare it, or its range's turn came while it was prepared out of turn.
    if (w->row->turn) unused->push_back(std::move(w->row->turn));
    if (w->turn) unused->push_back(std::move(w->turn));
    Record::Spent& spent = w->row->record.spent;
    if (spent.result || spent.fetched || !spent.content.empty()) {
      spent_[ranges_[w->range].reader].records.push_back(std::move(spent));
    }
    // Prepared, a row may weigh less: its content is on disk.
    ranges_[w->range].bytes -= w->weight - weight;
    if (w->range > current_) later_ -= w->weight - weight;
    wakes->freed |= weight < w->weight && readersBlocked_ > 0;
    w->weight = weight;
    w->ready = true;
    // Only the first row of the range being handed on lets the deciding thread go on.
    wakes->front |= w->range == current_ && &ranges_[current_].rows.front() == w;
  }
  done.clear();
}

void OrderedFetch::releaseAndWake(Wakes* wakes, std::vector<OpenTurn>* unused) {
  // Woken with the lock held, they would wake only to wait for it.
  mu_.unlock();
  if (wakes->freed) room_.notifyAll();
  if (wakes->front) ready_.notifyOne();
  if (wakes->preparer) wakes->preparer->notifyOne();
  *wakes = Wakes();
  if (!unused->empty()) budget_.giveUp(*unused);
}

void OrderedFetch::prepareRows(CondVar& wake) {
  std::vector<Waiting*> batch;
  std::vector<std::pair<Waiting*, size_t>> done;  // prepared, not yet handed on
  std::vector<OpenTurn> unused;
  Wakes wakes;
  bool retry = false;
  // A row may wait for others to be decided only once those prepared before it are handed on.
  std::function<void()> handOn = [&]() EXCLUDES(mu_) {
    if (done.empty()) return;
    mu_.lock();
    handOnLocked(done, &wakes, &unused);
    releaseAndWake(&wakes, &unused);
  };
  // The lock is taken and let go by hand: it is let go on several paths.
  mu_.lock();
  for (;;) {
    while (!stop_ && !pickLocked(retry, &batch)) {
      if (wakes.freed || wakes.front || !unused.empty()) {
        releaseAndWake(&wakes, &unused);
        mu_.lock();
        continue;
      }
      idle_.push_back(&wake);
      auto woken = [&]() REQUIRES(mu_) {
        return std::find(idle_.begin(), idle_.end(), &wake) == idle_.end();
      };
      bool timedOut = false;
      if (!turnedDownLocked()) {
        wake.wait(mu_, woken);
      } else {
        // Rows turned down wait for room, which publishing brings back in a few milliseconds.
        timedOut = !wake.waitFor(mu_, std::chrono::milliseconds(2), woken);
        retry = timedOut;
      }
      if (timedOut) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &wake));
      } else {
        --preparersWaking_;
      }
    }
    if (stop_) {
      releaseAndWake(&wakes, &unused);
      return;
    }
    // Rows are left and another thread sleeps: it takes the next, and wakes one more itself.
    if (unpicked_ > 0) wakes.preparer = preparerToWakeLocked();
    releaseAndWake(&wakes, &unused);
    size_t n = 0;
    for (; n < batch.size() && prepare_(*batch[n]->row, handOn); ++n) {
      done.emplace_back(batch[n], std::min(batch[n]->weight, recordWeight(batch[n]->row->record)));
    }
    mu_.lock();
    handOnLocked(done, &wakes, &unused);
    if (n < batch.size()) {
      // No room for it out of turn: nor for the rows after it.
      putBackLocked(batch[n], true);
      for (size_t i = n + 1; i < batch.size(); ++i) putBackLocked(batch[i], false);
      retry = false;
    }
    batch.clear();
  }
}

void OrderedFetch::stop() {
  bool unfinished;
  {
    MutexLock lock(mu_);
    stop_ = true;
    unfinished = current_ < ranges_.size();
    wakeAllPreparersLocked();
  }
  room_.notifyAll();
  ready_.notifyAll();
  if (unfinished) source_.cancel();  // nobody reads the rest: make the server stop sending it
}

OrderedFetch::~OrderedFetch() {
  stop();
  for (size_t i = 0; i < readers_; ++i) threads_.fetchers[i]->drain();
  for (size_t i = 0; i < preparers_; ++i) threads_.preparers[i]->drain();
  // The budget serves later schemas too: the turns given and never used are given up, with the
  // rows that hold them.
  ranges_.clear();
}

void OrderedFetch::abandon() { stop(); }

bool OrderedFetch::waitUntilReadersBlocked(size_t n, std::chrono::milliseconds most) {
  MutexLock lock(mu_);
  return readerBlocked_.waitFor(mu_, most, [&]() REQUIRES(mu_) { return readersBlocked_ >= n; });
}

void OrderedFetch::fail(const Status& s) {
  // The rows fetched before the error are still prepared and handed on; no more are fetched.
  MutexLock lock(mu_);
  if (error_.ok()) error_ = s;
  room_.notifyAll();
  ready_.notifyAll();
}

bool OrderedFetch::pushLocked(size_t r, std::shared_ptr<WorkItem> row,
                              const std::function<void()>& beforeWait, bool* isReady) {
  size_t w = recordWeight(row->record);
  // A range waits in bounded memory until the ranges before it are handed on.
  Range& g = ranges_[r];
  auto room = [&]() REQUIRES(mu_) {
    return stop_ || !error_.ok() || g.rows.empty() ||
           (g.bytes + w <= bufferBytes_ && (r == current_ || later_ + w <= 4 * bufferBytes_));
  };
  if (!room()) {
    beforeWait();
    ++readersBlocked_;
    readerBlocked_.notifyAll();
    room_.wait(mu_, room);
    --readersBlocked_;
  }
  if (stop_ || !error_.ok()) return false;
  // A record read without content has nothing to prepare: its name was looked up already.
  *isReady = !row->record.hasContent;
  Waiting item;
  item.row = std::move(row);
  item.row->reader = g.reader;
  item.range = r;
  item.seq = g.pushed++;
  item.weight = w;
  item.ready = *isReady;
  if (!*isReady && r == current_) item.turn = budget_.turn();
  g.rows.push_back(std::move(item));
  g.bytes += w;
  if (r > current_) later_ += w;
  if (!*isReady) {
    g.toPrepare.push_back(&g.rows.back());
    ++unpicked_;
  }
  return true;
}

void OrderedFetch::fetch(size_t reader) {
  readRanges(reader);
  Spent left;  // freed once the lock is let go
  MutexLock lock(mu_);
  readerEnded_[reader] = true;
  left = takeSpentLocked(reader);
}

void OrderedFetch::readRanges(size_t reader) {
  for (;;) {
    size_t r;
    {
      MutexLock lock(mu_);
      if (stop_) return;
      if (taken_ == ranges_.size()) break;
      r = taken_++;
      ranges_[r].reader = reader;
    }
    // The threads that rows wait for are woken once for several rows: once kHandedOnAtOnce rows
    // have come since the last wake, before this reader waits (for the server, or for room), and at
    // the end of the range. Woken for each row, they cost a system call and a switch a row, in
    // the reader's path (a third of a rerun's time here).
    size_t ready = 0;             // rows handed on since the last wake
    CondVar* preparer = nullptr;  // and a preparing thread to wake for them
    auto wake = [&] {
      if (ready > 0) ready_.notifyOne();
      if (preparer != nullptr) preparer->notifyOne();
      ready = 0;
      preparer = nullptr;
    };
    // Rows are handed on a few at a time, under one taking of the lock, and before the reader
    // waits for the server; what the prepared rows let go of is taken back then, to be freed
    // here, where it was made.
    std::vector<std::shared_ptr<WorkItem>> pending;
    size_t pendingBytes = 0;
    auto emit = [&](std::shared_ptr<WorkItem> row) {
      if (row) {
        pendingBytes += recordWeight(row->record);
        pending.push_back(std::move(row));
        if (pending.size() < kHandedOnAtOnce && pendingBytes < kPendingBytes) return true;
      }
      bool go = true;
      Spent spent;  // freed once the lock is let go
      {
        MutexLock lock(mu_);
        spent = takeSpentLocked(reader);
        for (size_t i = 0; go && i < pending.size(); ++i) {
          bool isReady = false;
          go = pushLocked(r, std::move(pending[i]), wake, &isReady);
          if (go && isReady) ++ready;
          if (go && !isReady && preparer == nullptr) preparer = preparerToWakeLocked();
        }
      }
      pending.clear();
      pendingBytes = 0;
      wake();  // the thread woken takes the lock at once
      return go;
    };
    Status s = source_.read(reader, r, inspect_, emit, threads_.helpers[reader]);
    // The rows read before an error are still handed on.
    if (!pending.empty()) emit(nullptr);
    if (!s.ok()) {
      fail(s);
      return;
    }
    MutexLock lock(mu_);
    if (stop_ || !error_.ok()) return;
    ranges_[r].done = true;
    ready_.notifyOne();
  }
  if (afterRead_ && readers_ == 1) afterRead_();
}

Status OrderedFetch::next(std::shared_ptr<WorkItem>* row) {
  row->reset();
  if (!readyTaken_.empty()) {
    *row = std::move(readyTaken_.front());
    readyTaken_.pop_front();
    return Status();
  }
  std::vector<std::shared_ptr<WorkItem>> ended;  // freed once the lock is let go
  MutexLock lock(mu_);
  giveBackDecidedLocked(&ended);
  for (;;) {
    if (stop_) return error_.ok() ? Status::Error("the fetch was stopped") : error_;
    if (current_ == ranges_.size()) return Status();
    Range& g = ranges_[current_];
    // After an error, the rows fetched before it in this range still come, then the error.
    if (!error_.ok() && g.rows.empty()) return error_;
    if (!g.rows.empty() && g.rows.front().ready) {
      auto takeFront = [&g] {
        std::shared_ptr<WorkItem> r = std::move(g.rows.front().row);
        g.bytes -= g.rows.front().weight;
        g.rows.pop_front();
        return r;
      };
      *row = takeFront();
      // With it, those ready behind it, a few small ones at a time.
      for (size_t n = 0, bytes = 0; n < kTakenAtOnce && !g.rows.empty() && g.rows.front().ready &&
                                    bytes + g.rows.front().weight <= kTakenBytes;
           ++n) {
        bytes += g.rows.front().weight;
        readyTaken_.push_back(takeFront());
      }
      room_.notifyAll();
      return Status();
    }
    if (g.done && g.rows.empty()) {
      // The next range is handed on now: its rows come first, with their turns.
      if (++current_ < ranges_.size()) later_ -= ranges_[current_].bytes;
      giveTurnsLocked();
      wakeAllPreparersLocked();
      room_.notifyAll();
      continue;
    }
    ready_.wait(mu_);
  }
}

bool OrderedFetch::ready() {
  if (!readyTaken_.empty()) return true;
  MutexLock lock(mu_);
  if (stop_ || current_ == ranges_.size()) return true;
  const Range& g = ranges_[current_];
  return (!g.rows.empty() && g.rows.front().ready) || (g.rows.empty() && (g.done || !error_.ok()));
}
