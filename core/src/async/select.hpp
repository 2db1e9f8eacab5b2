#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/poll.hpp"
#include "async/random.hpp"
#include "async/task.hpp"

namespace tarnel::async {

/// Gives each of several operations polled in one turn the same budget, so that one that is always
/// busy cannot starve the later ones.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(const BudgetShare&) = delete;
  ~BudgetShare() { budget::remaining = std::min(least_left_, budget::remaining); }

  void start_next() {
    least_left_ = std::min(least_left_, std::exchange(budget::remaining, allowance_));
  }

 private:
  int allowance_ = budget::remaining;
  int least_left_ = allowance_;
};

/// A borrowed operation, or none: a disabled branch, which is never ready.
class Branch {
 public:
  Branch() = default;

  template <Pollable Operation>
  explicit Branch(Operation& operation)
      : operation_(&operation),
        poll_([](void* erased) { return static_cast<Operation*>(erased)->poll(); }) {}

  template <Pollable Operation>
  explicit Branch(std::optional<Operation>& operation)
      : Branch(operation ? Branch(*operation) : Branch()) {}

  bool is_ready() const { return operation_ != nullptr && poll_(operation_); }

 private:
  void* operation_ = nullptr;
  bool (*poll_)(void*) = nullptr;
};

/// A branch that takes part only if `enabled`.
template <class Operation>
Branch when(bool enabled, Operation& operation) {
  return enabled ? Branch(operation) : Branch();
}

/// Yields the position of the first branch found ready; the caller then calls `take()` on that
/// branch. No other branch has completed, so nothing is lost: a named one can be selected again
/// and goes on where it was, and a temporary is cancelled.
template <std::size_t N>
class [[nodiscard]] Select {
 public:
  Select(std::array<Branch, N> branches, bool is_biased)
      : branches_(branches), is_biased_(is_biased) {}

  bool poll() {
    const auto first = is_biased_ ? 0 : static_cast<std::size_t>(random_fraction() * N);
    BudgetShare share;
    for (std::size_t i = 0; i < N; ++i) {
      winner_ = (first + i) % N;
      share.start_next();
      if (branches_[winner_].is_ready()) return true;
    }
    return false;
  }

  std::size_t take() const { return winner_; }

 private:
  std::array<Branch, N> branches_;
  bool is_biased_;
  std::size_t winner_ = 0;
};

/// Tries the branches in the order given. Each is an operation, an optional one, or a `when`.
template <class... Branches>
Select<sizeof...(Branches)> select(Branches&&... branches) {
  return {{Branch(branches)...}, true};
}

/// Like `select`, but starts at a random branch on every poll.
template <class... Branches>
Select<sizeof...(Branches)> select_random(Branches&&... branches) {
  return {{Branch(branches)...}, false};
}

/// Runs the tasks side by side within the awaiting task until all have finished. Cancelling it
/// cancels those that have not.
class [[nodiscard]] JoinAll {
 public:
  explicit JoinAll(std::vector<Task<>> tasks) : tasks_(std::move(tasks)) {}

  bool poll() {
    BudgetShare share;
    bool all_done = true;
    for (Task<>& task : tasks_) {
      share.start_next();
      all_done &= task.poll();
    }
    return all_done;
  }

  void take() {
    for (Task<>& task : tasks_) task.take();
  }

 private:
  std::vector<Task<>> tasks_;
};

inline JoinAll join_all(std::vector<Task<>> tasks) { return JoinAll(std::move(tasks)); }

}  // namespace tarnel::async
