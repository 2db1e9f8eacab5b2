#include "async/blocking.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tarnel::async::detail {

void post_to_blocking_pool(std::function<void()> job) {
  constexpr std::size_t thread_count = 8;
  // Never destroyed: neither a runtime's shutdown nor the process's exit waits for a slow job.
  static auto* const pool = new asio::thread_pool(thread_count);
  asio::post(*pool, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      return;  // Dropping the job closes its channel, which is how the waiter learns of it.
    }
  });
}

}  // namespace tarnel::async::detail
