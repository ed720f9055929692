/*
 * Runs queued jobs on one thread, with a single mutex over the queue and its counters. Submitters,
 * drainers and the thread share one condition variable, so each change wakes them all and each
 * tests its own predicate again.
 */
#include "worker.h"

Worker::Worker(size_t maxBytes, size_t maxJobs)
    : maxBytes_(maxBytes), maxJobs_(maxJobs), thread_([this] { loop(); }) {}

Worker::~Worker() {
  drain();
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notifyAll();
  thread_.join();
}

void Worker::submit(std::function<void()> job, size_t bytes) {
  MutexLock lock(mu_);
  auto room = [&]() REQUIRES(mu_) {
    // An empty queue admits a job of any weight, which would otherwise wait for ever.
    return queue_.empty() || (queuedBytes_ + bytes <= maxBytes_ && queue_.size() < maxJobs_);
  };
  if (!room()) {
    ++blocked_;
    // Lets waitUntilBlocked() see the new count.
    changed_.notifyAll();
    changed_.wait(mu_, room);
    --blocked_;
  }
  queue_.push_back(Item{std::move(job), bytes});
  queuedBytes_ += bytes;
  changed_.notifyAll();
}

void Worker::drain() {
  MutexLock lock(mu_);
  changed_.wait(mu_, [&]() REQUIRES(mu_) { return queue_.empty() && !running_; });
}

void Worker::loop() {
  MutexLock lock(mu_);
  for (;;) {
    changed_.wait(mu_, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    // The queue is tested before stopping, so jobs still waiting are run first.
    if (queue_.empty()) return;  // stopping
    Item item = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    // Unlocked, so that others can submit while the job runs.
    lock.unlock();
    item.job();
    item.job = nullptr;  // release what the job holds before the space is counted free
    lock.lock();
    queuedBytes_ -= item.bytes;
    running_ = false;
    changed_.notifyAll();
  }
}

bool Worker::waitUntilBlocked(size_t n, std::chrono::milliseconds most) {
  MutexLock lock(mu_);
  return changed_.waitFor(mu_, most, [&]() REQUIRES(mu_) { return blocked_ >= n; });
}
