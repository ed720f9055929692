// OpenFileBudget against a small model of its rules: scripts of turns, takes, releases and
// lowered limits, some written out and many drawn from seeds, each step checked against what the
// model says must have happened by then.
#include "open_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The rules, stated plainly: every turn and place is kept in a list and searched, where the budget
// keeps counters and sets that it updates as it goes.
struct BudgetModel {
  explicit BudgetModel(size_t limit) : limit(std::max<size_t>(limit, 2)) {}

  struct Place {
    int64_t turn = -1;  // -1: taken by tryTake
    bool outOfTurn = false;
    bool held = false;
  };
  struct Waiter {
    bool retake = false;
    uint64_t turn = 0;
    size_t place = 0;      // the place it takes once it goes on
    bool entered = false;  // waits for room (or, taking again, for a retaker before it)
    bool done = false;
  };

  size_t limit, open = 0;
  bool lowered = false;
  std::vector<bool> resolved;  // per turn: a place was taken in it, or it was given up
  std::vector<Place> places;
  std::vector<Waiter> waiters;
  std::multiset<uint64_t> retakers;

  uint64_t head() const {
    uint64_t t = 0;
    while (t < resolved.size() && resolved[t]) ++t;
    return t;
  }
  size_t outOfTurn() const {
    size_t n = 0;
    for (const Place& p : places) n += p.held && p.outOfTurn;
    return n;
  }
  bool retakerBefore(uint64_t t) const { return !retakers.empty() && *retakers.begin() < t; }
  bool heldBefore(uint64_t t) const {
    for (const Place& p : places) {
      if (p.held && p.turn >= 0 && static_cast<uint64_t>(p.turn) < t) return true;
    }
    return false;
  }
  bool anyWaiting() const {
    for (const Waiter& w : waiters) {
      if (w.entered && !w.done) return true;
    }
    return false;
  }
  size_t blocked(bool forRoom) const {
    size_t n = 0;
    for (const Waiter& w : waiters) n += !w.done && w.entered == forRoom;
    return n;
  }
  size_t blocked() const { return blocked(false) + blocked(true); }
  size_t hold(int64_t turn, bool outOfTurn) {
    places.push_back(Place{turn, outOfTurn, true});
    ++open;
    return places.size() - 1;
  }

  uint64_t newTurn() {
    resolved.push_back(false);
    return resolved.size() - 1;
  }
  // Sets `*place` to the place it takes, and `*waits` to whether it waits for it.
  void take(uint64_t t, size_t* place, bool* waits) {
    uint64_t unresolvedAhead = 0;
    for (uint64_t u = head(); u < t; ++u) unresolvedAhead += !resolved[u];
    *waits = false;
    if (t > head() && !lowered && retakers.empty() && !anyWaiting() &&
        open + unresolvedAhead + 1 <= limit) {
      resolved[t] = true;
      *place = hold(static_cast<int64_t>(t), true);
      return;
    }
    places.push_back(Place{});
    *place = places.size() - 1;
    waiters.push_back(Waiter{false, t, *place});
    *waits = true;
    settle();
  }
  bool tryTake(size_t keep, size_t* place) {
    bool took = !lowered && open + keep < limit;
    if (took) {
      *place = hold(-1, true);
    } else {
      places.push_back(Place{});
      *place = places.size() - 1;
    }
    return took;
  }
  void release(size_t p) {
    places[p].held = false;
    --open;
    settle();
  }
  void giveUp(uint64_t t) {
    resolved[t] = true;
    settle();
  }
  void lower(size_t most) {
    limit = std::max<size_t>(2, std::min(limit, std::max(most, outOfTurn() + 1)));
    lowered = true;
  }
  size_t takeAgain(size_t p) {
    uint64_t t = static_cast<uint64_t>(places[p].turn);
    places[p].held = false;
    --open;
    retakers.insert(t);
    places.push_back(Place{});
    waiters.push_back(Waiter{true, t, places.size() - 1});
    settle();
    return places.size() - 1;
  }

  // Lets every waiter that may go on go on, until none may.
  void settle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Waiter& w : waiters) {
        if (w.done) continue;
        if (!w.retake) {
          if (w.turn != head() || retakerBefore(w.turn)) continue;
          w.entered = true;
          if (open >= limit) continue;
          resolved[w.turn] = true;
        } else {
          if (head() <= w.turn) continue;
          w.entered = true;
          if (retakerBefore(w.turn) || (open >= limit && heldBefore(w.turn))) continue;
          retakers.erase(retakers.find(w.turn));
        }
        places[w.place] = Place{static_cast<int64_t>(w.turn), false, true};
        ++open;
        w.done = moved = true;
      }
    }
  }
};

// Runs one script on the budget and on the model side by side. Each operation that takes a place
// gets the next place number, whether it takes one or not. Operations:
//   t   a new turn            kN  take turn N (on a thread of its own)   gN  give up turn N
//   yN  tryTake(N)            rN  release place N                        lN  lower(N)
//   aN  takeAgain(place N) (on a thread of its own)
class BudgetRun {
 public:
  explicit BudgetRun(size_t limit) : budget_(limit), model_(limit) {}
  ~BudgetRun() { finish(); }

  void step(const std::string& op) {
    SCOPED_TRACE("after " + op);
    char c = op[0];
    size_t n = op.size() > 1 ? std::stoul(op.substr(1)) : 0;
    if (c == 't') {
      turns_.push_back(budget_.turn());
      model_.newTurn();
    } else if (c == 'k') {
      size_t p;
      bool waits;
      model_.take(n, &p, &waits);
      (void)waits;  // check() tells whether it went on
      taking_[p] = std::async(std::launch::async, [this, t = std::move(turns_[n])]() mutable {
        return budget_.take(std::move(t), [] {});
      });
    } else if (c == 'g') {
      turns_[n].giveUp();
      model_.giveUp(n);
    } else if (c == 'y') {
      size_t p;
      bool took = model_.tryTake(n, &p);
      OpenPlace place = budget_.tryTake(n);
      EXPECT_EQ(static_cast<bool>(place), took);
      if (place && took) places_[p] = std::move(place);
    } else if (c == 'r') {
      places_.erase(n);
      model_.release(n);
    } else if (c == 'l') {
      budget_.lower(n);
      model_.lower(n);
    } else if (c == 'a') {
      OpenPlace given = std::move(places_[n]);
      places_.erase(n);
      size_t p = model_.takeAgain(n);
      taking_[p] = std::async(std::launch::async, [this, g = std::move(given)]() mutable {
        return budget_.takeAgain(
            std::move(g), [] {}, [] {});
      });
    }
    check();
  }

  // Waits until the budget has done what the model says it must by now, and compares them.
  void check() {
    for (auto it = taking_.begin(); it != taking_.end();) {
      if (!model_.places[it->first].held) {
        ++it;
        continue;
      }
      if (it->second.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        hung("place " + std::to_string(it->first) + " was never taken");
      }
      places_[it->first] = it->second.get();
      EXPECT_TRUE(places_[it->first]);
      it = taking_.erase(it);
    }
    size_t inLine = model_.blocked(false), forRoom = model_.blocked(true);
    if (!budget_.waitUntilWaiting(inLine, forRoom, std::chrono::seconds(20))) {
      hung("expected " + std::to_string(inLine) + " callers waiting in line and " +
           std::to_string(forRoom) + " for room");
    }
    for (auto& [p, f] : taking_) {
      EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready)
          << "place " << p << " was taken early";
    }
    EXPECT_EQ(budget_.open(), model_.open);
    EXPECT_EQ(budget_.limit(), model_.limit);
    EXPECT_EQ(budget_.anyWaiting(), model_.anyWaiting());
  }

  // Gives everything back, so that every waiter ends; then nothing is open.
  void finish() {
    while (!taking_.empty() || !places_.empty()) {
      for (auto& [p, place] : places_) model_.release(p);
      places_.clear();
      for (size_t t = 0; t < turns_.size(); ++t) {
        if (turns_[t]) {
          turns_[t].giveUp();
          model_.giveUp(t);
        }
      }
      check();
    }
    EXPECT_EQ(budget_.open(), 0u);
  }

  OpenFileBudget& budget() { return budget_; }
  BudgetModel& model() { return model_; }

 private:
  [[noreturn]] void hung(const std::string& what) {
    ADD_FAILURE() << what;
    std::abort();  // its callers cannot be woken: the test would hang
  }

  OpenFileBudget budget_;
  BudgetModel model_;
  std::vector<OpenTurn> turns_;
  std::map<size_t, OpenPlace> places_;
  std::map<size_t, std::future<OpenPlace>> taking_;  // takes under way, by their place number
};

// The operation `c` on `n`, as a script writes it.
std::string op(char c, size_t n) {
  std::string s(1, c);
  s += std::to_string(n);
  return s;
}

std::vector<std::string> tokens(const std::string& script) {
  std::istringstream in(script);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

struct ScriptCase {
  const char* what;
  size_t limit;
  const char* script;
  size_t open, limitAfter, blocked;  // at the end, as worked out by hand
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.what; }

class OpenFileBudgetScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(OpenFileBudgetScript, MatchesTheModelAndTheHandWorkedEnd) {
  const ScriptCase& c = GetParam();
  BudgetRun run(c.limit);
  for (const std::string& op : tokens(c.script)) run.step(op);
  EXPECT_EQ(run.budget().open(), c.open);
  EXPECT_EQ(run.budget().limit(), c.limitAfter);
  EXPECT_EQ(run.model().blocked(), c.blocked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFileBudgetScript,
    ::testing::Values(
        // A later turn never takes the last room before an earlier one.
        ScriptCase{"turns in order", 2, "t t t k0 k2 k1", 2, 2, 1},
        ScriptCase{"turns in order, then room", 2, "t t t k0 k2 k1 r0", 2, 2, 0},
        // Ahead of earlier turns only while a place is left for each of them.
        ScriptCase{"ahead while room is left", 3, "t t t t k2", 1, 3, 0},
        ScriptCase{"not ahead when room is short", 3, "t t t t k2 k3", 1, 3, 1},
        // A turn given up, as by a record that needs no file, lets the next one go.
        ScriptCase{"a turn given up", 2, "t t t k0 k2 g1", 2, 2, 0},
        // A lowered limit stays above the places taken out of turn; none is taken so after.
        ScriptCase{"lowered above tryTake's places", 8, "y0 y0 y0 l1 t k0", 4, 4, 0},
        ScriptCase{"none out of turn once lowered", 8, "l3 y0", 0, 3, 0},
        // Places taken ahead of an earlier turn count as out of turn when the limit is lowered:
        // the earlier turn still gets a place (without them in the count, it waited forever).
        ScriptCase{"lowered above places taken ahead", 8, "t t t k1 k2 l1 k0", 3, 3, 0},
        // Taking again: later turns wait for it; it waits only for places of earlier turns, and
        // passes the limit by one when only later records hold the room.
        ScriptCase{"taken again before later turns", 2, "t t t k0 k1 k2 a1", 2, 2, 1},
        ScriptCase{"taken again past the limit", 3, "t t k0 k1 y0 l2 a0", 3, 2, 0},
        ScriptCase{"taken again waits for an earlier turn", 3, "t t k0 k1 y0 l2 a1", 2, 2, 1},
        ScriptCase{"taken again once it goes", 3, "t t k0 k1 y0 l2 a1 r0", 2, 2, 0}));

// Random scripts, each replayable from its seed: the operations are drawn among those that the
// model allows in its state, so that every seed runs to its end.
TEST(OpenFileBudgetSeeds, MatchTheModel) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t limit = 2 + pick(3);
    BudgetRun run(limit);
    std::vector<std::string> script;
    for (int i = 0; i < 24 && !::testing::Test::HasFailure(); ++i) {
      BudgetModel& m = run.model();
      std::vector<std::string> choices;
      std::set<uint64_t> taking;
      for (const BudgetModel::Waiter& w : m.waiters) taking.insert(w.turn);
      for (const BudgetModel::Place& p : m.places) {
        if (p.turn >= 0) taking.insert(static_cast<uint64_t>(p.turn));
      }
      if (m.resolved.size() < 10) choices.push_back("t");
      for (uint64_t t = 0; t < m.resolved.size(); ++t) {
        if (m.resolved[t] || taking.count(t)) continue;
        choices.push_back(op('k', t));
        if (pick(3) == 0) choices.push_back(op('g', t));
      }
      for (size_t p = 0; p < m.places.size(); ++p) {
        if (!m.places[p].held) continue;
        choices.push_back(op('r', p));
        if (m.places[p].turn >= 0 && pick(2) == 0) choices.push_back(op('a', p));
      }
      choices.push_back(op('y', pick(m.limit)));
      if (pick(6) == 0) choices.push_back(op('l', pick(m.limit + 1)));
      script.push_back(choices[pick(choices.size())]);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", limit " + std::to_string(limit) + ": " +
                   ::testing::PrintToString(script));
      run.step(script.back());
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
