#pragma once

// Mutexes whose use the compiler checks. A member declared KESTO_GUARDED_BY(m) may only be
// touched while `m` is held, a function declared KESTO_REQUIRES(m) only called with it held,
// and one declared KESTO_EXCLUDES(m) only without it; clang's -Wthread-safety reports every
// access that breaks this (`make check-threads`). Under other compilers the annotations are
// empty and the types below are plain std::mutex and std::shared_mutex with scoped locks.
//
// std::lock_guard and its kin are not seen by the check: take these mutexes through
// MutexLock, WriterLock and ReaderLock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KESTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTO_THREAD_ANNOTATION(x)
#endif

#define KESTO_CAPABILITY(name) KESTO_THREAD_ANNOTATION(capability(name))
#define KESTO_SCOPED_CAPABILITY KESTO_THREAD_ANNOTATION(scoped_lockable)
#define KESTO_GUARDED_BY(x) KESTO_THREAD_ANNOTATION(guarded_by(x))
#define KESTO_PT_GUARDED_BY(x) KESTO_THREAD_ANNOTATION(pt_guarded_by(x))
#define KESTO_REQUIRES(...) KESTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTO_REQUIRES_SHARED(...) KESTO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KESTO_EXCLUDES(...) KESTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTO_ACQUIRE(...) KESTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTO_ACQUIRE_SHARED(...) KESTO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KESTO_RELEASE(...) KESTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTO_RELEASE_SHARED(...) KESTO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KESTO_RELEASE_GENERIC(...) KESTO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define KESTO_RETURN_CAPABILITY(x) KESTO_THREAD_ANNOTATION(lock_returned(x))

namespace kesto {

// An exclusive mutex (std::mutex) the check knows. Not recursive.
class KESTO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KESTO_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTO_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class KESTO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KESTO_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() KESTO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the lock ends, and takes it again.
  void unlock() KESTO_RELEASE() { lock_.unlock(); }
  void lock() KESTO_ACQUIRE() { lock_.lock(); }

  // Releases the mutex until `wake` is notified (or wakes spuriously), and holds it again
  // before returning: callers test their condition in a loop around it.
  void wait(std::condition_variable& wake) { wake.wait(lock_); }
  // As wait, returning at `deadline` at the latest; false when it returned for the deadline.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& wake, const std::chrono::time_point<Clock, Duration>& deadline) {
    return wake.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex (std::shared_mutex) held either by one writer or by any number of readers.
class KESTO_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() KESTO_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTO_RELEASE() { mutex_.unlock(); }
  void lock_shared() KESTO_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() KESTO_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively from construction to destruction.
class KESTO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) KESTO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() KESTO_RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared from construction to destruction.
class KESTO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) KESTO_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReaderLock() KESTO_RELEASE_GENERIC() { mutex_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace kesto
