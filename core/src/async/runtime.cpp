/*
 * Starts one thread for each worker of a team and, at destruction, stops and joins them all.
 */
#include "async/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "async/worker.hpp"

namespace tarnel::async {

std::size_t available_processors() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
  return std::max(std::thread::hardware_concurrency(), 1U);
}

Runtime::Runtime(std::size_t worker_count) : team_(std::make_unique<Team>()) {
  team_->workers.resize(std::max<std::size_t>(worker_count, 1));
  for (auto& worker : team_->workers) worker = std::make_shared<Worker>(*team_);
  try {
    for (const auto& worker : team_->workers) {
      threads_.emplace_back(&Worker::run, worker.get());
      pthread_setname_np(threads_.back().native_handle(), "tarnel-worker");
    }
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable
    // `std::thread` would terminate the process.
    shut_down();
    throw;
  }
}

Runtime::~Runtime() { shut_down(); }

Executor Runtime::next_executor() { return team_->next(); }

void Runtime::shut_down() {
  // Every worker is told to stop before the first join, so they wind down side by side.
  for (const auto& worker : team_->workers) worker->stop();
  for (std::thread& thread : threads_) thread.join();
}

}  // namespace tarnel::async
