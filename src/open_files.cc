#include "open_files.h"

#include <algorithm>
#include <iterator>

OpenTurn& OpenTurn::operator=(OpenTurn&& o) noexcept {
  if (this != &o) {
    giveUp();
    budget_ = o.budget_;
    turn_ = o.turn_;
    o.budget_ = nullptr;
  }
  return *this;
}

void OpenTurn::giveUp() {
  if (budget_ == nullptr) return;
  budget_->skip(turn_);
  budget_ = nullptr;
}

OpenPlace& OpenPlace::operator=(OpenPlace&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    turn_ = o.turn_;
    outOfTurn_ = o.outOfTurn_;
    o.budget_ = nullptr;
  }
  return *this;
}

void OpenPlace::reset() {
  if (budget_ == nullptr) return;
  OpenFileBudget* b = budget_;
  {
    MutexLock lock(b->mu_);
    b->releaseLocked(*this);
  }
  budget_ = nullptr;
  b->freed_.notifyAll();
}

OpenFileBudget::OpenFileBudget(size_t limit) : limit_(std::max<size_t>(limit, 2)) {}

OpenPlace OpenFileBudget::tryTake(size_t keep) {
  MutexLock lock(mu_);
  if (lowered_ || open_ + keep >= limit_) return OpenPlace();
  ++open_;
  ++outOfTurn_;
  return OpenPlace(this, -1, true);
}

OpenTurn OpenFileBudget::turn() { return OpenTurn(this, turns_++); }

bool OpenFileBudget::retakerBeforeLocked(uint64_t t) const {
  return !retakers_.empty() && *retakers_.begin() < t;
}

void OpenFileBudget::waitForRoom(const std::function<void()>& onWait, uint64_t t, bool retaking) {
  auto heldEarlier = [&]() REQUIRES(mu_) { return !held_.empty() && *held_.begin() < t; };
  auto blocked = [&]() REQUIRES(mu_) {
    if (retakerBeforeLocked(t)) return true;
    return open_ >= limit_ && (!retaking || heldEarlier());
  };
  while (blocked()) {
    // What holds the room is asked to publish.
    ++waiting_;
    mu_.unlock();
    onWait();
    mu_.lock();
    if (blocked()) {
      BlockedLocked counted(*this, true);
      freed_.wait(mu_);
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

OpenPlace OpenFileBudget::take(OpenTurn turn, const std::function<void()>& onWait) {
  uint64_t t = turn.turn_;
  turn.budget_ = nullptr;  // taken: no longer given up when dropped
  MutexLock lock(mu_);
  // The sets are inserted into at their end (turns come nearly in order): a walk from the root
  // of thousands of places, under this lock, cost a cache miss a level.
  if (mayTakeAheadLocked(t)) {
    ++open_;
    ++outOfTurn_;
    done_.insert(done_.end(), t);
    held_.insert(held_.end(), t);
    return OpenPlace(this, static_cast<int64_t>(t), true);
  }
  auto myTurn = [&]() REQUIRES(mu_) { return served_ == t && !retakerBeforeLocked(t); };
  if (!myTurn()) {
    BlockedLocked counted(*this, false);
    turnCv_[t % kTurnSlots].wait(mu_, myTurn);
  }
  waitForRoom(onWait, t);
  ++open_;
  held_.insert(held_.end(), t);
  servedLocked();
  return OpenPlace(this, static_cast<int64_t>(t), false);
}

void OpenFileBudget::servedLocked() {
  ++served_;
  advanceLocked();
  notifyServedLocked();
}

void OpenFileBudget::notifyServedLocked() {
  turnCv_[served_ % kTurnSlots].notifyAll();
  passed_.notifyAll();
}

OpenPlace OpenFileBudget::takeAgain(OpenPlace place, const std::function<void()>& meanwhile,
                                    const std::function<void()>& onWait) {
  auto t = static_cast<uint64_t>(place.turn_);
  {
    MutexLock lock(mu_);
    releaseLocked(place);
    place.budget_ = nullptr;
    // From now on no later turn takes the room this one waits for.
    retakers_.insert(t);
  }
  freed_.notifyAll();
  meanwhile();
  return retake(t, onWait);
}

OpenPlace OpenFileBudget::retake(uint64_t t, const std::function<void()>& onWait) {
  MutexLock lock(mu_);
  if (served_ <= t) {
    BlockedLocked counted(*this, false);
    passed_.wait(mu_, [&]() REQUIRES(mu_) { return served_ > t; });
  }
  waitForRoom(onWait, t, true);
  ++open_;
  held_.insert(t);
  retakers_.erase(retakers_.find(t));
  turnCv_[served_ % kTurnSlots].notifyAll();
  freed_.notifyAll();  // a turn that gave way may take the room left
  return OpenPlace(this, static_cast<int64_t>(t), false);
}

bool OpenFileBudget::skipLocked(uint64_t t) {
  if (t != served_) {
    done_.insert(done_.end(), t);
    return false;
  }
  ++served_;
  advanceLocked();
  return true;
}

void OpenFileBudget::skip(uint64_t t) {
  MutexLock lock(mu_);
  if (skipLocked(t)) notifyServedLocked();
}

void OpenFileBudget::giveUp(std::vector<OpenTurn>& turns) {
  {
    MutexLock lock(mu_);
    bool moved = false;
    for (OpenTurn& t : turns) {
      if (!t) continue;
      t.budget_ = nullptr;
      moved |= skipLocked(t.turn_);
    }
    if (moved) notifyServedLocked();
  }
  turns.clear();
}

void OpenFileBudget::advanceLocked() {
  while (!done_.empty() && *done_.begin() == served_) {
    done_.erase(done_.begin());
    ++served_;
  }
}

void OpenFileBudget::releaseLocked(const OpenPlace& place) {
  --open_;
  if (place.outOfTurn_) --outOfTurn_;
  if (place.turn_ < 0) return;
  auto turn = static_cast<uint64_t>(place.turn_);
  // Places are mostly given back oldest first.
  held_.erase(*held_.begin() == turn ? held_.begin() : held_.find(turn));
}

void OpenFileBudget::release(std::vector<OpenPlace>& places) {
  bool any = false;
  {
    MutexLock lock(mu_);
    for (OpenPlace& p : places) {
      if (!p) continue;
      releaseLocked(p);
      p.budget_ = nullptr;
      any = true;
    }
  }
  if (any) freed_.notifyAll();
}

void OpenFileBudget::lower(size_t most) {
  MutexLock lock(mu_);
  limit_ = std::max<size_t>(2, std::min(limit_.load(), std::max(most, outOfTurn_ + 1)));
  lowered_ = true;
}

size_t OpenFileBudget::limit() const { return limit_; }

size_t OpenFileBudget::open() const {
  MutexLock lock(mu_);
  return open_;
}

bool OpenFileBudget::anyWaiting() const { return waiting_ > 0; }

bool OpenFileBudget::waitUntilBlocked(size_t n, std::chrono::milliseconds most) {
  MutexLock lock(mu_);
  return blockedCv_.waitFor(mu_, most, [&]() REQUIRES(mu_) { return blocked_ >= n; });
}

bool OpenFileBudget::waitUntilWaiting(size_t inLine, size_t forRoom,
                                      std::chrono::milliseconds most) {
  MutexLock lock(mu_);
  return blockedCv_.waitFor(mu_, most, [&]() REQUIRES(mu_) {
    return blockedForRoom_ == forRoom && blocked_ - blockedForRoom_ == inLine;
  });
}
