#pragma once

#include <atomic>
#include <cstddef>

#include "async/notify.hpp"
#include "async/task.hpp"

namespace tarnel {

/// Counts running actors. Any thread may use it.
class WaitGroup {
 public:
  void add(std::size_t delta);

  /// Counts one down; at zero it only warns.
  void done();

  std::size_t count() const { return count_; }

  /// Completes once the count is zero.
  Task<> wait();

 private:
  std::atomic<std::size_t> count_ = 0;
  async::Notify notifier_;
};

}  // namespace tarnel
