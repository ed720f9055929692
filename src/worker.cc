#include "worker.h"

Worker::Worker(size_t maxBytes, size_t maxJobs)
    : maxBytes_(maxBytes), maxJobs_(maxJobs), thread_([this] { loop(); }) {}

Worker::~Worker() {
  drain();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Worker::submit(std::function<void()> job, size_t bytes) {
  std::unique_lock<std::mutex> lock(mu_);
  auto room = [&] {
    return queue_.empty() || (queuedBytes_ + bytes <= maxBytes_ && queue_.size() < maxJobs_);
  };
  if (!room()) {
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, room);
    --blocked_;
  }
  queue_.push_back(Item{std::move(job), bytes});
  queuedBytes_ += bytes;
  changed_.notify_all();
}

void Worker::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void Worker::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Item item = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    item.job();
    item.job = nullptr;  // release what the job holds before the space is counted free
    lock.lock();
    queuedBytes_ -= item.bytes;
    running_ = false;
    changed_.notify_all();
  }
}

bool Worker::waitUntilBlocked(size_t n, std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, most, [&] { return blocked_ >= n; });
}
