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

uint64_t OpenFileBudget::turn() {
  std::lock_guard<std::mutex> lock(mu_);
  return turns_++;
}

bool OpenFileBudget::retakerBeforeLocked(uint64_t t) const {
  return !retakers_.empty() && *retakers_.begin() < t;
}

void OpenFileBudget::waitForRoom(std::unique_lock<std::mutex>& lock,
                                 const std::function<void()>& onWait, uint64_t t) {
  auto blocked = [&] { return open_ >= limit_ || retakerBeforeLocked(t); };
  while (blocked()) {
    // What holds the room is asked to publish.
    ++waiting_;
    lock.unlock();
    onWait();
    lock.lock();
    if (blocked()) freed_.wait(lock);
    --waiting_;
  }
}

// Each turn ahead of `t` that is neither served nor done keeps a place. Waiting for every turn
// in line made each file wait for another thread to wake up.
bool OpenFileBudget::mayTakeAheadLocked(uint64_t t) const {
  if (t <= served_ || lowered_ || !retakers_.empty() || waiting_ > 0) return false;
  auto doneAhead = static_cast<uint64_t>(std::distance(done_.begin(), done_.lower_bound(t)));
  uint64_t ahead = t - served_ - doneAhead;
  return open_ + ahead + 1 <= limit_;
}

bool OpenFileBudget::take(uint64_t t, const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (mayTakeAheadLocked(t)) {
    ++open_;
    ++outOfTurn_;
    done_.insert(t);
    return true;
  }
  turnCv_[t % kTurnSlots].wait(lock, [&] { return served_ == t && !retakerBeforeLocked(t); });
  waitForRoom(lock, onWait, t);
  ++open_;
  servedLocked();
  return false;
}

// The turn being served is over: on to the next one not given up.
void OpenFileBudget::servedLocked() {
  ++served_;
  advanceLocked();
  turnCv_[served_ % kTurnSlots].notify_all();
  passed_.notify_all();
}

void OpenFileBudget::giveBack(uint64_t t, bool outOfTurn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    if (outOfTurn) --outOfTurn_;
    // From now on no later turn takes the room this one waits for.
    retakers_.insert(t);
  }
  freed_.notify_all();
}

void OpenFileBudget::retake(uint64_t t, const std::function<void()>& onWait) {
  std::unique_lock<std::mutex> lock(mu_);
  passed_.wait(lock, [&] { return served_ > t; });
  waitForRoom(lock, onWait, t);
  ++open_;
  retakers_.erase(retakers_.find(t));
  turnCv_[served_ % kTurnSlots].notify_all();
  freed_.notify_all();  // a turn that gave way may take the room left
}

void OpenFileBudget::skip(uint64_t t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t != served_) {
    done_.insert(t);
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

void OpenFileBudget::release(size_t n, size_t outOfTurn) {
  if (n == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ -= n;
    outOfTurn_ -= outOfTurn;
  }
  freed_.notify_all();
}

void OpenFileBudget::lower(size_t most) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = std::max<size_t>(2, std::min(limit_, std::max(most, outOfTurn_ + 1)));
  lowered_ = true;
}

size_t OpenFileBudget::limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

size_t OpenFileBudget::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool OpenFileBudget::anyWaiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_ > 0;
}
