#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/oneshot.hpp"
#include "async/task.hpp"

namespace tarnel::async {
namespace detail {

void post_to_blocking_pool(std::function<void()> job);

}  // namespace detail

/// Calls `job` on a thread that is allowed to block. Yields its result, or nothing if it threw.
/// The job is destroyed before the result is delivered. Cancelling the wait does not stop it.
template <class Job>
Task<std::optional<std::invoke_result_t<Job>>> run_blocking(Job job) {
  auto [sender, receiver] = oneshot<std::invoke_result_t<Job>>();
  detail::post_to_blocking_pool(
      [job = std::make_shared<Job>(std::move(job)), sender = std::move(sender)]() mutable {
        auto result = (*job)();
        job.reset();
        sender.send(std::move(result));
      });
  co_return co_await receiver.recv();
}

}  // namespace tarnel::async
