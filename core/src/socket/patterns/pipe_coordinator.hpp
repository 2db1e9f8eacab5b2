#pragma once

#include <memory>
#include <optional>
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

  /// Fails the pipe's waiters. A permit that is held stays valid.
  void remove_pipe(PipeId pipe_id);

  /// Waiters are served in arrival order. `HostUnreachable` means that the pipe is gone.
  Task<Result<async::OwnedPermit>> acquire_send_permit(PipeId pipe_id, TimeLimit limit);

  /// The permit that `acquire_send_permit` would yield at once, without a coroutine; nothing if
  /// it would wait, fail or log, so that the caller then awaits `acquire_send_permit`.
  std::optional<async::OwnedPermit> try_acquire_send_permit(PipeId pipe_id) const;

 private:
  std::shared_ptr<async::Semaphore> find(PipeId pipe_id) const;

  async::CancellationToken closing_;
  RwGuarded<std::unordered_map<PipeId, std::shared_ptr<async::Semaphore>>> pipes_;
};

}  // namespace tarnel
