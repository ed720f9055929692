// The budget of temporaries that may be open at once: bounded by what the process may open, and
// lowered when the system refuses a file anyway. Any thread may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "mutex.h"

class OpenFileBudget;

// A turn in the line of OpenFileBudget::take(). Move-only: a turn dropped without being taken
// gives itself up, so that the turns after it are still served. One thread at a time holds it.
class OpenTurn {
 public:
  OpenTurn() = default;  // no turn
  OpenTurn(OpenTurn&& o) noexcept { *this = std::move(o); }
  OpenTurn& operator=(OpenTurn&& o) noexcept;
  ~OpenTurn() { giveUp(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // Gives the turn up now, without taking a place; then it is no turn.
  void giveUp();
  // Its place in the line: a turn comes before every turn with a larger number.
  uint64_t number() const { return turn_; }

 private:
  friend class OpenFileBudget;
  OpenTurn(OpenFileBudget* b, uint64_t t) : budget_(b), turn_(t) {}
  OpenFileBudget* budget_ = nullptr;
  uint64_t turn_ = 0;
};

// A place held in the budget: one open file. Move-only: a place dropped is given back. One thread
// at a time holds it.
class OpenPlace {
 public:
  OpenPlace() = default;  // no place
  OpenPlace(OpenPlace&& o) noexcept { *this = std::move(o); }
  OpenPlace& operator=(OpenPlace&& o) noexcept;
  ~OpenPlace() { reset(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // Gives the place back now; then it is no place.
  void reset();

 private:
  friend class OpenFileBudget;
  OpenPlace(OpenFileBudget* b, int64_t turn, bool outOfTurn)
      : budget_(b), turn_(turn), outOfTurn_(outOfTurn) {}
  OpenFileBudget* budget_ = nullptr;
  // The turn it was taken in (-1: none, by tryTake(), whose records come after every turn given
  // so far), and whether it counts as taken out of turn (tryTake(), or take() ahead of earlier
  // turns).
  int64_t turn_ = -1;
  bool outOfTurn_ = false;
};

class OpenFileBudget {
 public:
  // At most `limit` open at once (at least 2). It outlives every turn and place it gives.
  explicit OpenFileBudget(size_t limit);

  // Takes one place out of turn when more than `keep` are free, without waiting; no place when
  // not. Never once the limit was lowered: what is taken out of turn then waits for its turn.
  OpenPlace tryTake(size_t keep) EXCLUDES(mu_);
  // A turn in the line of callers of take(), which are served in the order of their turns, so
  // that a file that comes earlier in the export never waits for room behind a later one.
  OpenTurn turn();
  // Takes one place in `turn`, which must be one. A turn whose earlier turns are not all served
  // takes its place at once while room is left for each of them: that place counts as taken out
  // of turn until it is given back, since a lowered limit must still leave room for the earlier
  // turns. Otherwise it waits for its turn and the room. While it waits for room, `onWait` is
  // called (without the budget's lock) each time it is about to wait, so that what holds places
  // can be published.
  OpenPlace take(OpenTurn turn, const std::function<void()>& onWait) EXCLUDES(mu_);
  // Gives back `place`, taken in a turn, runs `meanwhile` (without the budget's lock), and takes
  // a place again for the same turn: no turn after it takes a place before it has, since its
  // record comes before theirs. It takes it once every turn before it is served (at once when it
  // was taken in turn), and waits for room only while places are held in earlier turns, which
  // their records' decisions give back: room that records after it hold would come only after its
  // own decision, so then it passes the limit by one place.
  OpenPlace takeAgain(OpenPlace place, const std::function<void()>& meanwhile,
                      const std::function<void()>& onWait) EXCLUDES(mu_);
  // Gives back every place of `places` at once, leaving them no places.
  void release(std::vector<OpenPlace>& places) EXCLUDES(mu_);
  // Gives up every turn of `turns` (each of this budget, or no turn) at once, and empties it:
  // taken for each turn, the lock kept several threads waiting on one another.
  void giveUp(std::vector<OpenTurn>& turns) EXCLUDES(mu_);
  // The system allows at most `most` open files, as far as can be told. The limit stays above
  // the places taken out of turn, whose records may come after the ones waiting: a turn always
  // gets a place once the others are published. (A place taken ahead of an earlier turn left
  // out of that count held the last place that turn could have, and the export hung.)
  void lower(size_t most) EXCLUDES(mu_);

  size_t limit() const;
  size_t open() const EXCLUDES(mu_);
  // Whether the caller of take() whose turn it is waits for room.
  bool anyWaiting() const;

  // Tests only: waits until at least `n` callers are blocked (for their turn, for room, or for
  // the turns before they take again), for at most `most`; whether they are.
  bool waitUntilBlocked(size_t n, std::chrono::milliseconds most);
  // Tests only: waits until exactly `inLine` callers wait in line (for their turn, or for the
  // turns before they take again) and `forRoom` wait for room, for at most `most`; whether
  // they do.
  bool waitUntilWaiting(size_t inLine, size_t forRoom, std::chrono::milliseconds most);

 private:
  friend class OpenTurn;
  friend class OpenPlace;
  // Gives up the turn `t` without taking a place.
  void skip(uint64_t t) EXCLUDES(mu_);
  void releaseLocked(const OpenPlace& place) REQUIRES(mu_);
  // The turn being served is over: on to the next one not given up.
  void servedLocked() REQUIRES(mu_);
  // Turn `t`, not taken, is given up; whether the turn served moved on.
  bool skipLocked(uint64_t t) REQUIRES(mu_);
  void notifyServedLocked() REQUIRES(mu_);
  void advanceLocked() REQUIRES(mu_);
  // Whether turn `t` may take a place before the turns ahead of it are served.
  bool mayTakeAheadLocked(uint64_t t) const REQUIRES(mu_);
  // Called with the lock held, for turn `t`; returns with it held and a place free. A turn gives
  // way to the callers of retake() with an earlier turn, whose records come before it.
  void waitForRoom(const std::function<void()>& onWait, uint64_t t, bool retaking = false)
      REQUIRES(mu_);
  bool retakerBeforeLocked(uint64_t t) const REQUIRES(mu_);
  // Takes a place again for turn `t`, given back just before (takeAgain()).
  OpenPlace retake(uint64_t t, const std::function<void()>& onWait) EXCLUDES(mu_);

  mutable Mutex mu_;
  // Counts a caller as blocked while it lives (for room, or in line: for its turn or the turns
  // before it); made and destroyed with the lock held.
  struct BlockedLocked {
    BlockedLocked(OpenFileBudget& b, bool forRoom) REQUIRES(b.mu_) : b_(b), forRoom_(forRoom) {
      ++b_.blocked_;
      b_.blockedForRoom_ += forRoom_;
      b_.blockedCv_.notifyAll();
    }
    // Its scope is within that of the lock (which the analysis cannot see through b_).
    ~BlockedLocked() NO_THREAD_SAFETY_ANALYSIS {
      --b_.blocked_;
      b_.blockedForRoom_ -= forRoom_;
      b_.blockedCv_.notifyAll();
    }
    OpenFileBudget& b_;
    const bool forRoom_;
  };
  size_t blocked_ GUARDED_BY(mu_) = 0;
  size_t blockedForRoom_ GUARDED_BY(mu_) = 0;
  CondVar blockedCv_;
  CondVar freed_;   // room given back
  CondVar passed_;  // the turn served moved on
  // A turn's callers wait on the variable of their turn modulo kTurnSlots, so that serving one
  // turn wakes only its own caller, not every caller in line.
  static constexpr size_t kTurnSlots = 64;
  CondVar turnCv_[kTurnSlots];
  // Changed with the lock held; limit() and anyWaiting() read them without it, since every
  // adopted file asks and the answer only hints when to seal a batch.
  std::atomic<size_t> limit_, waiting_{0};
  size_t open_ GUARDED_BY(mu_) = 0;
  // Turns given back by takeAgain(), not yet taken again.
  std::multiset<uint64_t> retakers_ GUARDED_BY(mu_);
  // Places taken by tryTake() or ahead of earlier turns.
  size_t outOfTurn_ GUARDED_BY(mu_) = 0;
  bool lowered_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> turns_{0};  // handed out without the lock: only turn() counts them
  uint64_t served_ GUARDED_BY(mu_) = 0;
  // Turns after the one served, given up or taken ahead of it.
  std::set<uint64_t> done_ GUARDED_BY(mu_);
  // The turns of the places held, but those of tryTake().
  std::multiset<uint64_t> held_ GUARDED_BY(mu_);
};
