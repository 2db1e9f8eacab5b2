#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "async/guarded.hpp"
#include "async/spawn.hpp"
#include "async/timers.hpp"

namespace tarnel::async {

/// The workers of one runtime. Internal to the runtime.
struct Team {
  std::vector<std::shared_ptr<Worker>> workers;
  std::atomic<std::size_t> turn = 0;

  Executor next() { return Executor(workers[turn++ % workers.size()]); }
};

/// The scheduler and event loop of one thread. Internal to the runtime.
///
/// Only `adopt`, `enqueue` and `stop` may be called from other threads.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(Team& team) : team_(team) {}

  /// The worker of the calling thread. Throws `std::logic_error` on any other thread.
  static Worker& current();

  /// The thread's body: runs tasks until `stop`, then drops those that are left.
  void run();
  void stop();

  /// Schedules a new task, or cancels it if the worker has stopped.
  void adopt(TaskCell& task);

  /// False if the worker has stopped.
  bool enqueue(TaskCell& task);

  /// Schedules `task`, of another worker, once the running task's turn ends. Only this worker's
  /// thread may call it.
  void enqueue_after_turn(TaskCell& task) {
    // A task that wakes another many times in a turn mostly wakes the same one again.
    if (woken_this_turn_.empty() || woken_this_turn_.back().get() != &task) {
      woken_this_turn_.push_back(task.shared_from_this());
    }
  }
  /// Schedules what `enqueue_after_turn` has held back on the calling thread's worker, if any.
  static void end_current_turn();
  /// Calls `hook` once the running task's turn ends. Only this worker's thread may call it.
  void hold_until_turn_ends(std::shared_ptr<TurnEndHook> hook) {
    turn_end_hooks_.push_back(std::move(hook));
  }

  /// Tells the worker that a peer is active, so more is likely to come soon.
  void note_traffic() { expects_traffic_ = true; }

  Team& team() { return team_; }
  asio::io_context& io() { return io_; }
  Timers& timers() { return timers_; }

 private:
  using TaskRef = std::shared_ptr<TaskCell>;

  struct Inbox {
    std::vector<TaskRef> tasks;
    bool is_asleep = false;
    bool is_closed = false;
  };

  void run_ready_tasks();
  bool has_work() const { return !ready_.empty() || is_stopping_; }
  bool look_for_work();
  bool poll_briefly();
  void sleep();
  void collect_mail();
  void drop_tasks();
  void signal(Inbox& inbox);
  void end_turn();
  void run_turn_end_hooks();

  Team& team_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  Timers timers_{io_};
  std::deque<TaskRef> ready_;
  std::unordered_set<TaskRef> started_;
  std::vector<TaskRef> woken_this_turn_;  // Tasks of other workers, to be scheduled there.
  std::vector<std::shared_ptr<TurnEndHook>> turn_end_hooks_;
  bool expects_traffic_ = false;
  bool is_stopping_ = false;

  Guarded<Inbox> inbox_;
  std::atomic<bool> has_mail_ = false;  // A hint that spares the lock; `inbox_` orders the data.
};

}  // namespace tarnel::async
