#include "async/spawn.hpp"

#include "async/worker.hpp"

namespace tarnel::async {
namespace {

constinit thread_local TaskCell* running_task = nullptr;

}  // namespace

TaskId next_task_id() {
  static constinit std::atomic<std::uint64_t> next = 1;
  return TaskId{next.fetch_add(1, std::memory_order_relaxed)};
}

Waker Waker::current() { return Waker(running_task); }

void Waker::wake() const {
  if (task_) task_->schedule();
}

bool Waker::wake_after_turn() const { return task_ && task_->schedule_after_turn(); }

void Waker::end_of_turn_now() { Worker::end_current_turn(); }

bool at_end_of_turn(std::shared_ptr<TurnEndHook> hook) {
  if (running_task == nullptr) return false;
  Worker::current().hold_until_turn_ends(std::move(hook));
  return true;
}

void TaskCell::schedule() {
  // Acquire-release pairs with `run`: either this wake queues the task, or the poll that is
  // already due sees whatever the waker did before.
  if (!is_scheduled_.exchange(true, std::memory_order_acq_rel)) worker_->enqueue(*this);
}

bool TaskCell::schedule_after_turn() {
  Worker* const here = running_task ? running_task->worker_.get() : nullptr;
  if (here == nullptr || here == worker_.get()) {
    schedule();
    return false;
  }
  // Not marked as scheduled yet: that happens when the turn ends, in `schedule`, so that a wake
  // from elsewhere meanwhile is not taken for this one.
  here->enqueue_after_turn(*this);
  return true;
}

bool TaskCell::run() {
  if (!body_) return true;
  is_scheduled_.exchange(false, std::memory_order_acq_rel);
  if (is_aborted_) {
    cancel();
    return true;
  }
  running_task = this;
  budget::remaining = budget::per_turn;
  try {
    if (body_->poll()) {
      body_->take();
      finish(std::nullopt);
    }
  } catch (const std::exception& failure) {
    finish(JoinError{id_, failure.what()});
  } catch (...) {
    finish(JoinError{id_, ""});
  }
  running_task = nullptr;
  return !body_;
}

void TaskCell::finish(std::optional<JoinError> error) {
  is_scheduled_ = true;
  body_.reset();
  error_ = std::move(error);
  finished_.set();
}

void JoinHandle::abort() const {
  task_->is_aborted_ = true;
  task_->schedule();
}

Executor Executor::current() { return Executor(Worker::current().shared_from_this()); }

Executor Executor::next() { return Worker::current().team().next(); }

JoinHandle Executor::spawn(Task<> task, TaskId id) const {
  auto cell = std::make_shared<TaskCell>(worker_, id, std::move(task));
  worker_->adopt(*cell);
  return JoinHandle(std::move(cell));
}

}  // namespace tarnel::async
