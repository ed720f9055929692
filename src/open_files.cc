#include "open_files.h"

#include <algorithm>
#include <iterator>

OpenFileBudget::OpenFileBudget(size_t limit) : limit_(std::max<size_t>(limit, 2)) {}

bool OpenFileBudget::tryTake(size_t keep) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lowered_ || open_ + keep >= limit_) return false;
  ++open_;
  ++outOfTurn_;
  return true;
}

uint64_t OpenFileBudget::turn() { return turns_++; }

bool OpenFileBudget::retakerBeforeLocked(uint64_t t) const {
  return !retakers_.empty() && *retakers_.begin() < t;
}

void OpenFileBudget::waitForRoom(std::unique_lock<std::mutex>& lock,
                                 const std::function<void()>& onWait, uint64_t t, bool retaking) {
  auto heldEarlier = [&] { return !held_.empty() && *held_.begin() < t; };
  auto blocked = [&] {
    if (retakerBeforeLocked(t)) return true;
    return open_ >= limit_ && (!retaking || heldEarlier());
  };
  while (blocked()) {
    // What holds the room is asked to publish.
    ++waiting_;
    lock.unlock();
    onWait();
    lock.lock();
    if (blocked()) {
      BlockedLocked counted(*this);
      freed_.wait(lock);
    }
    --waiting_;
  }
}

// Each turn ahead of `t` that is neither served nor done keeps a place. Waiting for every turn
// in line made each file wait for another thread to wake up.
bool OpenFileBudget::mayTakeAheadLocked(uint64_t t) const {
  if (t <= served_ || lowered_ || !retakers_.empty() || waiting_ > 0) return false;
  // Counted from the end: turns are taken nearly in order, so few done turns come after `t`,
  // while thousands may come before it.
  uint64_t doneAfter = 0;
  if (!done_.empty() && *done_.rbegin() >= t)
    doneAfter = static_cast<uint64_t>(std::distance(done_.lower_bound(t), done_.end()));
  uint64_t doneAhead = done_.size() - doneAfter;
  uint64_t ahead = t - served_ - doneAhead;
  return open_ + ahead + 1 <= limit_;
}

OpenPlace OpenFileBudget::take(uint64_t t, const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(mu_);
  // The sets are inserted into at their end (turns come nearly in order): a walk from the root
  // of thousands of places, under this lock, cost a cache miss a level.
  if (mayTakeAheadLocked(t)) {
    ++open_;
    ++outOfTurn_;
    done_.insert(done_.end(), t);
    held_.insert(held_.end(), t);
    return OpenPlace{static_cast<int64_t>(t), true};
  }
  auto myTurn = [&] { return served_ == t && !retakerBeforeLocked(t); };
  if (!myTurn()) {
    BlockedLocked counted(*this);
    turnCv_[t % kTurnSlots].wait(lock, myTurn);
  }
  waitForRoom(lock, onWait, t);
  ++open_;
  held_.insert(held_.end(), t);
  servedLocked();
  return OpenPlace{static_cast<int64_t>(t), false};
}

// The turn being served is over: on to the next one not given up.
void OpenFileBudget::servedLocked() {
  ++served_;
  advanceLocked();
  turnCv_[served_ % kTurnSlots].notify_all();
  passed_.notify_all();
}

void OpenFileBudget::giveBack(const OpenPlace& place) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    releaseLocked(place);
    // From now on no later turn takes the room this one waits for.
    retakers_.insert(static_cast<uint64_t>(place.turn));
  }
  freed_.notify_all();
}

OpenPlace OpenFileBudget::retake(uint64_t t, const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (served_ <= t) {
    BlockedLocked counted(*this);
    passed_.wait(lock, [&] { return served_ > t; });
  }
  waitForRoom(lock, onWait, t, true);
  ++open_;
  held_.insert(t);
  retakers_.erase(retakers_.find(t));
  turnCv_[served_ % kTurnSlots].notify_all();
  freed_.notify_all();  // a turn that gave way may take the room left
  return OpenPlace{static_cast<int64_t>(t), false};
}

void OpenFileBudget::skip(uint64_t t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t != served_) {
    done_.insert(done_.end(), t);
    return;
  }
  servedLocked();
}

void OpenFileBudget::advanceLocked() {
  while (!done_.empty() && *done_.begin() == served_) {
    done_.erase(done_.begin());
    ++served_;
  }
}

void OpenFileBudget::releaseLocked(const OpenPlace& place) {
  --open_;
  if (place.outOfTurn) --outOfTurn_;
  if (place.turn < 0) return;
  auto turn = static_cast<uint64_t>(place.turn);
  // Places are mostly given back oldest first.
  held_.erase(*held_.begin() == turn ? held_.begin() : held_.find(turn));
}

void OpenFileBudget::release(const OpenPlace* places, size_t n) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < n; ++i) releaseLocked(places[i]);
  }
  freed_.notify_all();
}

void OpenFileBudget::lower(size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = std::max<size_t>(2, std::min(limit_.load(), std::max(most, outOfTurn_ + 1)));
  lowered_ = true;
}

size_t OpenFileBudget::limit() const { return limit_; }

size_t OpenFileBudget::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool OpenFileBudget::anyWaiting() const { return waiting_ > 0; }

bool OpenFileBudget::waitUntilBlocked(size_t n, std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mu_);
  return blockedCv_.wait_for(lock, most, [&] { return blocked_ >= n; });
}
