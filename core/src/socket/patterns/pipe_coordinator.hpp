#pragma once

#include <memory>
#include <unordered_map>

#include "async/guarded.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "runtime/command.hpp"

namespace tarnel {

/// One send permit per pipe, so that one message at a time is on its way into it. Any thread may
/// use it.
class WritePipeCoordinator {
 public:
  /// Cancelling `closing` ends every wait for a permit.
  explicit WritePipeCoordinator(async::CancellationToken closing) : closing_(std::move(closing)) {}

  void add_pipe(PipeId pipe_id);

  /// `add_pipe` with a semaphore of one permit that the caller also keeps, to take a free permit
  /// from it without a look-up.
  void add_pipe(PipeId pipe_id, std::shared_ptr<async::Semaphore> permit);

  /// Fails the pipe's waiters. A permit that is held stays valid.
  void remove_pipe(PipeId pipe_id);

  /// Waiters are served in arrival order. `HostUnreachable` means that the pipe is gone.
  Task<Result<async::OwnedPermit>> acquire_send_permit(PipeId pipe_id, TimeLimit limit);

 private:
  std::shared_ptr<async::Semaphore> find(PipeId pipe_id) const;

  async::CancellationToken closing_;
  RwGuarded<std::unordered_map<PipeId, std::shared_ptr<async::Semaphore>>> pipes_;
};

}  // namespace tarnel
