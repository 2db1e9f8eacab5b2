#pragma once

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarnel {

/// A mutex that spins briefly before it sleeps, since what it guards is held for a few dozen
/// instructions: a thread that finds it taken then seldom needs a system call to wait or to be
/// woken.
class ShortMutex {
 public:
  ShortMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ShortMutex(const ShortMutex&) = delete;
  ~ShortMutex() { pthread_mutex_destroy(&mutex_); }

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

/// Access to a value for as long as `Lock` is held.
template <class T, class Lock>
class [[nodiscard]] Locked {
 public:
  Locked(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}

  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
  Lock lock_;
};

/// A value that can only be reached with its mutex held. The mutex blocks the thread, so it is
/// never held across a `co_await`.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  auto lock() { return Locked(value_, std::unique_lock(mutex_)); }
  auto lock() const { return Locked(value_, std::unique_lock(mutex_)); }

 private:
  mutable ShortMutex mutex_;
  T value_{};
};

/// Like `Guarded`, with a mutex that lives elsewhere and guards more than this value, so that one
/// lock serves what is always changed together.
template <class T>
class GuardedBy {
 public:
  explicit GuardedBy(ShortMutex& mutex) : mutex_(mutex) {}

  auto lock() { return Locked(value_, std::unique_lock(mutex_)); }
  auto lock() const { return Locked(value_, std::unique_lock(mutex_)); }

 private:
  ShortMutex& mutex_;
  T value_{};
};

/// Like `Guarded`, but any number of readers may hold the value at once.
template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T value) : value_(std::move(value)) {}

  auto read() const { return Locked(value_, std::shared_lock(mutex_)); }
  auto write() { return Locked(value_, std::unique_lock(mutex_)); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace tarnel
