#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  // A heavy job is taken even though it weighs more than the limit.
  w.submit(
      [&] {
        started.set_value();
        released.wait();
        ++done;
      },
      5000);
  if (started.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the heavy job never started";
    release.set_value();  // lets the worker end
    return;
  }
  w.submit([&] { ++done; }, 10);  // nothing waits yet: queued at once
  std::atomic<bool> submitted{false};
  std::thread t([&] {
    w.submit([&] { ++done; }, 10);
    submitted = true;
  });
  EXPECT_TRUE(w.waitUntilBlocked(1, std::chrono::seconds(30)));
  EXPECT_FALSE(submitted);  // the running job still holds the room
  release.set_value();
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
