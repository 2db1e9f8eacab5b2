#include "async/worker.hpp"

#include <asio/post.hpp>
#include <stdexcept>

namespace tarnel::async {
namespace {

/// However busy the tasks are, timers and I/O are looked at after this many polls, or sooner once
/// the tasks have spent a whole turn's budget between them: a task that is always ready spends
/// its budget in each of its turns, and a session on the same worker whose socket is ready must
/// not wait for many of them.
constexpr int polls_between_events = 32;

/// Waking a sleeping thread costs more than a round trip, so a worker that has just seen traffic
/// stays up this long.
constexpr Duration polling_window = 80us;

constinit thread_local Worker* this_worker = nullptr;

}  // namespace

Worker& Worker::current() {
  if (this_worker == nullptr) throw std::logic_error("not called from a task of the runtime");
  return *this_worker;
}

void Worker::run() {
  FrameCache frames;
  this_worker = this;
  while (!is_stopping_) {
    run_ready_tasks();
    if (!look_for_work() && !poll_briefly()) sleep();
  }
  drop_tasks();
  this_worker = nullptr;
}

void Worker::stop() {
  auto inbox = inbox_.lock();
  inbox->is_closed = true;
  signal(*inbox);
}

void Worker::adopt(TaskCell& task) {
  task.is_scheduled_ = true;
  if (!enqueue(task)) task.cancel();
}

bool Worker::enqueue(TaskCell& task) {
  if (this_worker == this) {
    ready_.push_back(task.shared_from_this());
    return true;
  }
  auto inbox = inbox_.lock();
  if (inbox->is_closed) return false;
  inbox->tasks.push_back(task.shared_from_this());
  signal(*inbox);
  return true;
}

void Worker::signal(Inbox& inbox) {
  has_mail_.store(true, std::memory_order_relaxed);
  if (std::exchange(inbox.is_asleep, false)) asio::post(io_, [] {});
}

void Worker::run_ready_tasks() {
  int spent = 0;
  for (int polls = 0; polls < polls_between_events && spent < budget::per_turn && !ready_.empty();
       ++polls) {
    const TaskRef task = std::move(ready_.front());
    ready_.pop_front();
    const bool has_ended = task->run();
    spent += budget::per_turn - std::max(budget::remaining, 0);
    if (has_ended) {
      started_.erase(task);
    } else if (!std::exchange(task->has_started_, true)) {
      started_.insert(task);
    }
    run_turn_end_hooks();
    end_turn();
    collect_mail();
  }
}

void Worker::end_current_turn() {
  if (this_worker != nullptr) this_worker->end_turn();
}

void Worker::end_turn() {
  for (const TaskRef& task : woken_this_turn_) task->schedule();
  woken_this_turn_.clear();
}

void Worker::run_turn_end_hooks() {
  // A hook's work may wake tasks, which `end_turn` then enqueues. It adds no hook: no task runs.
  for (const auto& hook : turn_end_hooks_) hook->end_of_turn();
  turn_end_hooks_.clear();
}

bool Worker::look_for_work() {
  io_.poll();
  collect_mail();
  return has_work();
}

bool Worker::poll_briefly() {
  // With a single processor, polling would only keep whoever we wait for from running.
  if (!std::exchange(expects_traffic_, false) || team_.workers.size() == 1) return false;
  const Instant give_up_at = Clock::now() + polling_window;
  while (Clock::now() < give_up_at) {
    // One event at a time: asking for more would cost a system call before the first is served.
    io_.poll_one();
    collect_mail();
    if (has_work()) return true;
  }
  return false;
}

void Worker::sleep() {
  {
    auto inbox = inbox_.lock();
    if (has_mail_.load(std::memory_order_relaxed)) return;
    inbox->is_asleep = true;
  }
  io_.run_one();
  inbox_.lock()->is_asleep = false;
  collect_mail();
}

void Worker::collect_mail() {
  if (!has_mail_.load(std::memory_order_relaxed)) return;
  auto inbox = inbox_.lock();
  has_mail_.store(false, std::memory_order_relaxed);
  for (TaskRef& task : inbox->tasks) ready_.push_back(std::move(task));
  inbox->tasks.clear();
  is_stopping_ = inbox->is_closed;
  note_traffic();
}

void Worker::drop_tasks() {
  ready_.insert(ready_.end(), started_.begin(), started_.end());
  started_.clear();
  // Destructors may wake or spawn further tasks, which join the queue.
  while (!ready_.empty()) {
    const TaskRef task = std::move(ready_.front());
    ready_.pop_front();
    if (task->body_) task->cancel();
  }
}

}  // namespace tarnel::async
