// Mutexes and scoped locks that clang's thread-safety analysis understands
// (thread_annotations.h). Each wraps the standard type and costs nothing more.
//
//   Mutex           std::mutex; MutexLock holds it for a scope.
//   RecursiveMutex  std::recursive_mutex (for a path that may re-enter under
//                   the lock through a library callback); RecursiveMutexLock.
//   SharedMutex     std::shared_mutex; WriterLock (exclusive) and ReaderLock
//                   (shared).
//
// Condition variables: MutexLock::wait*() take a std::condition_variable and
// release the mutex while waiting, as std::condition_variable::wait does on a
// std::unique_lock. The analysis does not know that a predicate runs under
// the lock, so a predicate that reads guarded state begins with
// mu.assert_held() (which costs nothing and checks nothing).
// The lock/unlock members also make each mutex BasicLockable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/src/sync/thread_annotations.h"

namespace nimbra::common {

class NIMBRA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NIMBRA_ACQUIRE() { mu_.lock(); }
  void unlock() NIMBRA_RELEASE() { mu_.unlock(); }
  bool try_lock() NIMBRA_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the calling thread holds the mutex (checked by no one).
  void assert_held() const NIMBRA_ASSERT_CAPABILITY(this) {}

  // The standard mutex, for APIs that take one (the analysis does not follow it).
  std::mutex& native() NIMBRA_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class NIMBRA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NIMBRA_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() NIMBRA_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Early release and re-acquisition within the scope.
  void unlock() NIMBRA_RELEASE() { lock_.unlock(); }
  void lock() NIMBRA_ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lock_, t);
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv.wait_until(lock_, t, std::move(pred));
  }

  // The standard lock, for APIs that take one (e.g. std::condition_variable_any).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class NIMBRA_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() NIMBRA_ACQUIRE() { mu_.lock(); }
  void unlock() NIMBRA_RELEASE() { mu_.unlock(); }
  void assert_held() const NIMBRA_ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mu_;
};

class NIMBRA_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) NIMBRA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RecursiveMutexLock() NIMBRA_RELEASE() { mu_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

class NIMBRA_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() NIMBRA_ACQUIRE() { mu_.lock(); }
  void unlock() NIMBRA_RELEASE() { mu_.unlock(); }
  void lock_shared() NIMBRA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() NIMBRA_RELEASE_SHARED() { mu_.unlock_shared(); }
  void assert_held() const NIMBRA_ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for a scope.
class NIMBRA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NIMBRA_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() NIMBRA_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for a scope.
class NIMBRA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NIMBRA_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() NIMBRA_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace nimbra::common
