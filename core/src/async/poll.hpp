#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace tarnel::async {

/// Anything a task can wait for.
///
/// `poll()` either completes the operation now and returns true, or arranges for the running task
/// to be woken and returns false. A needless poll is harmless. After a true, `take()` hands over
/// the outcome.
///
/// An operation does nothing until it is first polled, may be moved only before that, and is
/// always polled by the same task. Destroying it cancels it. It borrows the object that made it,
/// which must outlive it.
template <class T>
concept Pollable = requires(T& operation) {
  { operation.poll() } -> std::same_as<bool>;
  operation.take();
};

template <Pollable T>
using OutputOf = decltype(std::declval<T&>().take());

class TaskCell;

/// Schedules one task to be polled again. It does not keep the task alive: whoever stores a waker
/// forgets it when the operation that registered it is destroyed.
class Waker {
 public:
  /// A waker that wakes nothing.
  Waker() = default;

  /// The waker of the running task.
  static Waker current();

  /// Any thread may call this. The task never runs inside the call.
  void wake() const;

  /// As `wake`, but called from a task for a task of another worker, it takes effect once the
  /// calling task's turn ends. So the woken task finds all that the turn did, and a task that
  /// wakes another many times in one turn pays for one cross-thread hand-over. Until then the
  /// woken task is not marked as scheduled: any other wake of it, from anywhere, queues it at
  /// once. True if the wake was put off.
  bool wake_after_turn() const;

  /// Carries out at once what `wake_after_turn` has put off in the running task's turn so far.
  static void end_of_turn_now();

  /// Whether the two wake the same task.
  bool operator==(const Waker&) const = default;

 private:
  explicit Waker(TaskCell* task) : task_(task) {}

  TaskCell* task_ = nullptr;
};

/// Work that a task leaves for the end of its turn.
class TurnEndHook {
 public:
  virtual ~TurnEndHook() = default;
  /// Runs on the task's worker once its turn ends, with no lock held.
  virtual void end_of_turn() = 0;
};

/// Holds `hook` until the running task's turn ends and then calls it. A hook does not run early
/// for `Waker::end_of_turn_now`. False, doing nothing, if no task is running on this thread.
bool at_end_of_turn(std::shared_ptr<TurnEndHook> hook);

/// The cooperative budget: how many more `co_await`s the running task may begin before it has to
/// let the other tasks of its worker run.
namespace budget {

inline constexpr int per_turn = 1024;
inline constinit thread_local int remaining = per_turn;

inline bool is_spent() { return remaining <= 0; }

}  // namespace budget

}  // namespace tarnel::async
