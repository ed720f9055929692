#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(Worker, RunsJobsInOrderAndDrainWaitsForThem) {
  std::vector<int> seen;  // touched by the worker only, read after drain()
  Worker w(1 << 20, 4);
  for (int i = 0; i < 1000; ++i) {
    w.submit([&seen, i] { seen.push_back(i); }, 100);
  }
  w.drain();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Worker, HoldsBackSubmitsWhileFullButTakesOneHeavyJob) {
  Worker w(1000, 100);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> done{0};
  // A heavy job is taken even though it weighs more than the limit.
  w.submit(
      [&] {
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      },
      5000);
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.submit([&] { ++done; }, 10);  // nothing waits yet: queued at once
  std::atomic<bool> submitted{false};
  std::thread t([&] {
    w.submit([&] { ++done; }, 10);
    submitted = true;
  });
  ASSERT_TRUE(w.waitUntilBlocked(1, std::chrono::seconds(30)));
  EXPECT_FALSE(submitted);  // the running job still holds the room
  release = true;
  t.join();
  w.drain();
  EXPECT_TRUE(submitted);
  EXPECT_EQ(done, 3);
}

TEST(Worker, DestructorRunsWhatWasSubmitted) {
  std::atomic<int> done{0};
  {
    Worker w(1 << 20, 16);
    for (int i = 0; i < 10; ++i) w.submit([&] { ++done; }, 1);
  }
  EXPECT_EQ(done, 10);
}

}  // namespace
