#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "async/latch.hpp"
#include "async/task.hpp"

namespace tarnel::async {

class Worker;

/// Names a task for the life of the process.
enum class TaskId : std::uint64_t {};

TaskId next_task_id();

/// Why a task has no result.
struct JoinError {
  TaskId id{};
  /// Present if an exception escaped the task: its message, or empty if it had none. Absent if the
  /// task was aborted or its runtime shut down.
  std::optional<std::string> failure;

  bool is_cancelled() const { return !failure; }
};

/// What the runtime keeps for one spawned task. Use it through `JoinHandle`.
class TaskCell : public std::enable_shared_from_this<TaskCell> {
 public:
  TaskCell(std::shared_ptr<Worker> worker, TaskId id, Task<> body)
      : worker_(std::move(worker)), id_(id), body_(std::move(body)) {}

  void schedule();
  /// As `schedule`, but a task of another worker is scheduled only once the running task's turn
  /// ends. True if it was put off.
  bool schedule_after_turn();

 private:
  friend class Worker;
  friend class JoinHandle;
  friend class Waker;

  /// Polls the task once, on its worker. True when it has ended.
  bool run();
  void finish(std::optional<JoinError> error);
  void cancel() { finish(JoinError{id_, std::nullopt}); }

  std::shared_ptr<Worker> worker_;
  TaskId id_;
  std::optional<Task<>> body_;
  bool has_started_ = false;
  std::atomic<bool> is_scheduled_ = false;
  std::atomic<bool> is_aborted_ = false;
  std::optional<JoinError> error_;  // Written before `finished_` is set.
  Latch finished_;
};

/// Watches and controls a spawned task from any thread. Dropping it leaves the task running.
class JoinHandle {
 public:
  /// Completes once the task has ended and everything it owned is destroyed. Cancelling it does
  /// not affect the task.
  class [[nodiscard]] Join {
   public:
    explicit Join(TaskCell& task) : task_(task), finished_(task.finished_.wait()) {}

    bool poll() { return finished_.poll(); }
    std::expected<void, JoinError> take() const {
      if (task_.error_) return std::unexpected(*task_.error_);
      return {};
    }

   private:
    TaskCell& task_;
    Latch::Wait finished_;
  };

  explicit JoinHandle(std::shared_ptr<TaskCell> task) : task_(std::move(task)) {}

  TaskId id() const { return task_->id_; }
  bool is_finished() const { return task_->finished_.is_set(); }
  Join join() const { return Join(*task_); }

  /// Has the task destroyed on its own worker instead of being polled again. Called from that
  /// worker, it guarantees that the task makes no further step.
  void abort() const;

 private:
  std::shared_ptr<TaskCell> task_;
};

/// One worker thread of a runtime. A task stays on the worker it was spawned on.
class Executor {
 public:
  explicit Executor(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

  /// The worker of the running task.
  static Executor current();

  /// The workers of the running task's runtime, in rotation.
  static Executor next();

  /// Any thread may call this. After the runtime's shutdown the task is dropped unstarted.
  JoinHandle spawn(Task<> task, TaskId id = next_task_id()) const;

  bool operator==(const Executor&) const = default;

 private:
  std::shared_ptr<Worker> worker_;
};

/// Spawns on the worker of the running task.
inline JoinHandle spawn(Task<> task) { return Executor::current().spawn(std::move(task)); }

}  // namespace tarnel::async
