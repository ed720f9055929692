// One background thread that runs jobs in the order they are submitted, so that the export can
// fetch the next rows while earlier records are decoded and written.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "mutex.h"

class Worker {
 public:
  // At most `maxBytes` of job weight and `maxJobs` jobs wait at a time; a single heavier job is
  // still accepted when nothing else waits.
  Worker(size_t maxBytes, size_t maxJobs);
  // Runs what was submitted, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job`, weighing `bytes`; blocks while the queue is full. The rule: never submit to a
  // bounded worker while holding a lock that its jobs, or the thread that drains it, may take.
  // The export's workers are unbounded, but for the helpers that read a batch of records
  // (read_records.cc), each of which gets one job at a time and is drained before the next.
  void submit(std::function<void()> job, size_t bytes) EXCLUDES(mu_);

  // Returns when every job submitted so far has run.
  void drain() EXCLUDES(mu_);

  // Tests only: waits until at least `n` callers of submit() are blocked on a full queue, for at
  // most `most`; whether they are.
  bool waitUntilBlocked(size_t n, std::chrono::milliseconds most);

 private:
  void loop();

  struct Item {
    std::function<void()> job;
    size_t bytes;
  };
  const size_t maxBytes_, maxJobs_;
  Mutex mu_;
  CondVar changed_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  size_t blocked_ GUARDED_BY(mu_) = 0;    // callers of submit() waiting for room
  bool running_ GUARDED_BY(mu_) = false;  // a job is running
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};
