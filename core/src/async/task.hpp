#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/frame_cache.hpp"
#include "async/poll.hpp"

namespace tarnel::async {
namespace detail {

class PromiseBase {
 public:
  static void* operator new(std::size_t size) { return FrameCache::allocate(size); }
  static void operator delete(void* frame, std::size_t size) {
    FrameCache::deallocate(frame, size);
  }

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  template <Pollable Operation>
  auto await_transform(Operation&& operation) {
    return Awaiter<std::remove_reference_t<Operation>>(*this, operation);
  }

  /// Polls what the coroutine is suspended on; true if it may go on.
  bool can_resume() { return awaited_ == nullptr || poll_awaited_(awaited_); }

 protected:
  void rethrow_failure() const {
    if (exception_) std::rethrow_exception(exception_);
  }

 private:
  /// An operation that is ready is finished inside `await_ready`, so a run of such awaits never
  /// suspends and cannot grow the stack, whatever the optimisation level.
  template <class Operation>
  class Awaiter {
   public:
    Awaiter(PromiseBase& promise, Operation& operation)
        : promise_(promise), operation_(operation) {}

    bool await_ready() {
      // Yielding comes before the poll, so nothing has been taken that an abort could lose.
      if (budget::is_spent()) [[unlikely]] {
        Waker::current().wake();
        return false;
      }
      --budget::remaining;
      return operation_.poll();
    }

    void await_suspend(std::coroutine_handle<> /*self*/) noexcept {
      promise_.awaited_ = &operation_;
      promise_.poll_awaited_ = [](void* awaited) {
        return static_cast<Operation*>(awaited)->poll();
      };
    }

    auto await_resume() { return operation_.take(); }

   private:
    PromiseBase& promise_;
    Operation& operation_;
  };

  void* awaited_ = nullptr;
  bool (*poll_awaited_)(void*) = nullptr;
  std::exception_ptr exception_;
};

template <class T>
class Promise : public PromiseBase {
 public:
  template <class Value = T>
  void return_value(Value&& value) {
    value_.emplace(std::forward<Value>(value));
  }

  T take() {
    rethrow_failure();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  void return_void() {}
  void take() { rethrow_failure(); }
};

}  // namespace detail

/// A lazy coroutine. It runs only while it is polled, by `co_await`, a select or the runtime, and
/// it can await anything `Pollable`.
///
/// The task owns its frame: destroying it cancels the coroutine where it stands and runs the
/// destructors of its locals. Since it runs later than it is called, a coroutine takes its
/// arguments by value unless the caller is known to await it on the spot.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  Task& operator=(Task other) noexcept {
    std::swap(frame_, other.frame_);
    return *this;
  }
  ~Task() {
    if (frame_) frame_.destroy();
  }

  bool poll() {
    if (!frame_.done() && frame_.promise().can_resume()) frame_.resume();
    return frame_.done();
  }

  /// The coroutine's result; rethrows an exception that escaped it.
  T take() { return frame_.promise().take(); }

 private:
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle frame) : frame_(frame) {}

  Handle frame_;
};

/// Gives every other ready task of the worker a turn.
class [[nodiscard]] Yield {
 public:
  bool poll() {
    if (std::exchange(yielded_, true)) return true;
    budget::remaining = 0;  // Tells an enclosing time-out that this is not a real wait.
    Waker::current().wake();
    return false;
  }
  void take() {}

 private:
  bool yielded_ = false;
};

inline Yield yield_now() { return {}; }

}  // namespace tarnel::async

namespace tarnel {
using async::Task;
}
