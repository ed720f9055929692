// The budget of temporaries that may be open at once: bounded by what the process may open, and
// lowered when the system refuses a file anyway. Any thread may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

// A place taken from the budget: the turn it was taken in (-1: none, by tryTake(), whose records
// come after every turn given so far), and whether it counts as taken out of turn (tryTake(), or
// take() ahead of earlier turns).
struct OpenPlace {
  int64_t turn = -1;
  bool outOfTurn = false;
};

class OpenFileBudget {
 public:
  // At most `limit` open at once (at least 2).
  explicit OpenFileBudget(size_t limit);

  // Takes one place out of turn when more than `keep` are free, without waiting; whether it did.
  // Never once the limit was lowered: what is taken out of turn then waits for its turn.
  bool tryTake(size_t keep);
  // A turn in the line of callers of take(), which are served in the order of their turns, so
  // that a file that comes earlier in the export never waits for room behind a later one.
  uint64_t turn();
  // Takes one place in the turn `t`. A turn whose earlier turns are not all served takes its
  // place at once while room is left for each of them, and returns true: that place counts as
  // taken out of turn (release() it so) until it is given back, since a lowered limit must
  // still leave room for the earlier turns. Otherwise it waits for its turn and the room, and
  // returns false. While it waits for room, `onWait` is called (without the budget's lock) each
  // time it is about to wait, so that what holds places can be published.
  OpenPlace take(uint64_t t, const std::function<void()>& onWait);
  // Gives back `place`, taken in a turn, to take it again with retake(): from now on no turn
  // after it takes a place before it has.
  void giveBack(const OpenPlace& place);
  // Takes a place again for turn `t`, after giveBack(): once every turn before `t` is served (at
  // once when `t` was taken in turn), before any turn after it, since its record comes before
  // theirs. It waits for room only while places are held in earlier turns, which their records'
  // decisions give back: room that records after it hold would come only after its own
  // decision, so then it passes the limit by one place.
  OpenPlace retake(uint64_t t, const std::function<void()>& onWait);
  // Gives up the turn `t` without taking a place.
  void skip(uint64_t t);
  // Gives back the `n` places of `places`.
  void release(const OpenPlace* places, size_t n);
  void release(const OpenPlace& place) { release(&place, 1); }
  // The system allows at most `most` open files, as far as can be told. The limit stays above
  // the places taken out of turn, whose records may come after the ones waiting: a turn always
  // gets a place once the others are published. (A place taken ahead of an earlier turn left
  // out of that count held the last place that turn could have, and the export hung.)
  void lower(size_t most);

  size_t limit() const;
  size_t open() const;
  // Whether the caller of take() whose turn it is waits for room.
  bool anyWaiting() const;

  // Tests: waits until at least `n` callers are blocked (for their turn, for room, or for the
  // turns before a retake), for at most `most`; whether they are.
  bool waitUntilBlocked(size_t n, std::chrono::milliseconds most);

 private:
  mutable std::mutex mu_;
  // Counts a caller as blocked while it lives; made and destroyed with the lock held.
  struct BlockedLocked {
    explicit BlockedLocked(OpenFileBudget& b) : b_(b) {
      ++b_.blocked_;
      b_.blockedCv_.notify_all();
    }
    ~BlockedLocked() { --b_.blocked_; }
    OpenFileBudget& b_;
  };
  size_t blocked_ = 0;
  std::condition_variable blockedCv_;
  std::condition_variable freed_;   // room given back
  std::condition_variable passed_;  // the turn served moved on
  // A turn's callers wait on the variable of their turn modulo kTurnSlots, so that serving one
  // turn wakes only its own caller, not every caller in line.
  static constexpr size_t kTurnSlots = 64;
  std::condition_variable turnCv_[kTurnSlots];
  void servedLocked();
  // Changed with the lock held; limit() and anyWaiting() read them without it, since every
  // adopted file asks and the answer only hints when to seal a batch.
  std::atomic<size_t> limit_, waiting_{0};
  size_t open_ = 0;
  std::multiset<uint64_t> retakers_;  // turns between giveBack() and the end of retake()
  size_t outOfTurn_ = 0;              // places taken by tryTake() or ahead of earlier turns
  bool lowered_ = false;
  std::atomic<uint64_t> turns_{0};  // handed out without the lock: only turn() counts them
  uint64_t served_ = 0;
  std::set<uint64_t> done_;       // turns after the one served, given up or taken ahead of it
  std::multiset<uint64_t> held_;  // the turns of the places held, but those of tryTake()
  void advanceLocked();
  // Whether turn `t` may take a place before the turns ahead of it are served.
  bool mayTakeAheadLocked(uint64_t t) const;
  // Called with the lock held, for turn `t`; returns with it held and a place free. A turn gives
  // way to the callers of retake() with an earlier turn, whose records come before it.
  void waitForRoom(std::unique_lock<std::mutex>& lock, const std::function<void()>& onWait,
                   uint64_t t, bool retaking = false);
  bool retakerBeforeLocked(uint64_t t) const;
  void releaseLocked(const OpenPlace& place);
};
