// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis
// (-Wthread-safety) understands: members say which mutex guards them (GUARDED_BY), functions which
// mutex they need (REQUIRES) or take (EXCLUDES), and a mutex taken while another is held names it
// (ACQUIRED_AFTER). Other compilers ignore the annotations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
 public:
  // Tries a while before it sleeps: what these mutexes guard is held for a few microseconds,
  // and a thread put to sleep on one costs two system calls and a wake-up that takes longer than
  // that (a tenth of --verify over many small files went to readers asleep on the fetch's lock).
  void lock() ACQUIRE() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      relaxWhileSpinning();
    }
    mu_.lock();
  }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  static constexpr int kSpins = 200;

  // Tells the processor that this thread spins, so that the one holding the mutex runs on.
  static void relaxWhileSpinning() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;
};

// Holds `mu` from its making to its end; unlock() and lock() let it go and take it again
// meanwhile.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex held by the caller. A predicate that reads what the mutex
// guards says so: [&]() REQUIRES(mu_) { ... }.
class CondVar {
 public:
  // Lets `mu` go until notified (or woken for no reason), and takes it again.
  void wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until `done()`, which is called with `mu` held.
  template <class Pred>
  void wait(Mutex& mu, Pred done) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) wait(mu);
  }
  // As wait(), for at most `most`; whether it was notified rather than timed out.
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> most)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool notified = cv_.wait_for(lock, most) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // Waits until `done()` or `until`; returns done().
  template <class Clock, class Duration, class Pred>
  bool waitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> until, Pred done)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_until(lock, until, done);
    lock.release();
    return ok;
  }
  // As waitUntil(), for at most `most`.
  template <class Rep, class Period, class Pred>
  bool waitFor(Mutex& mu, std::chrono::duration<Rep, Period> most, Pred done) REQUIRES(mu) {
    return waitUntil(mu, std::chrono::steady_clock::now() + most, done);
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};
