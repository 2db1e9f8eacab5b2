#pragma once

#include <cstddef>
#include <limits>

#include "async/guarded.hpp"
#include "async/semaphore.hpp"

namespace tarnel::async {

/// Yields access to a value once its lock is free. Cancelling it gives up its place in the queue.
template <class T>
class [[nodiscard]] LockRequest {
 public:
  LockRequest(T& value, Semaphore::Acquire acquire) : value_(value), acquire_(std::move(acquire)) {}

  bool poll() { return acquire_.poll(); }
  Locked<T, Semaphore::Permit> take() { return {value_, *acquire_.take()}; }

 private:
  T& value_;
  Semaphore::Acquire acquire_;
};

/// A value whose lock may be held across a `co_await`. Waiters are served in arrival order.
template <class T>
class Mutex {
 public:
  LockRequest<T> lock() { return {value_, semaphore_.acquire()}; }

 private:
  Semaphore semaphore_{1};
  T value_{};
};

/// Like `Mutex`, for many readers or one writer. A waiting writer holds later readers back.
template <class T>
class RwLock {
 public:
  LockRequest<const T> read() { return {value_, semaphore_.acquire()}; }
  LockRequest<T> write() { return {value_, semaphore_.acquire(max_readers)}; }

 private:
  static constexpr std::size_t max_readers = std::numeric_limits<std::size_t>::max();

  Semaphore semaphore_{max_readers};
  T value_{};
};

}  // namespace tarnel::async
