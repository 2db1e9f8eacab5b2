/*
 * Keeps a semaphore for each pipe and lends its permit to one sender at a time.
 * `acquire_send_permit` takes a shared reference from the map and waits with the map unlocked, so
 * pipes can come and go meanwhile. `remove_pipe` closes the semaphore, which wakes those still
 * waiting.
 */
#include "socket/patterns/pipe_coordinator.hpp"

#include "log/log.hpp"
#include "socket/options.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::pipe_coordinator";

}  // namespace

void WritePipeCoordinator::add_pipe(PipeId pipe_id) {
  add_pipe(pipe_id, std::make_shared<async::Semaphore>(1));
}

void WritePipeCoordinator::add_pipe(PipeId pipe_id, std::shared_ptr<async::Semaphore> permit) {
  // An entry that exists already is kept, and the semaphore passed in for the same pipe is then
  // not used.
  pipes_.write()->emplace(pipe_id, std::move(permit));
  TARNEL_TRACE("WritePipeCoordinator: Added/Ensured semaphore for pipe.").with("pipe_id", pipe_id);
}

void WritePipeCoordinator::remove_pipe(PipeId pipe_id) {
  const auto removed = pipes_.write()->extract(pipe_id);
  if (removed.empty()) return;
  // Closed only after it has left the map, so that new callers find no pipe and earlier ones are
  // woken.
  removed.mapped()->close();
  TARNEL_TRACE("WritePipeCoordinator: Marked pipe as closing and removed.")
      .with("pipe_id", pipe_id);
}

std::shared_ptr<async::Semaphore> WritePipeCoordinator::find(PipeId pipe_id) const {
  const auto pipes = pipes_.read();
  const auto found = pipes->find(pipe_id);
  return found == pipes->end() ? nullptr : found->second;
}

Task<Result<async::OwnedPermit>> WritePipeCoordinator::acquire_send_permit(PipeId pipe_id,
                                                                           TimeLimit limit) {
  auto semaphore = find(pipe_id);
  if (!semaphore) {
    TARNEL_WARN("WritePipeCoordinator: Attempted to acquire permit for unknown/detached pipe.")
        .with("pipe_id", pipe_id);
    co_return fail(ZmqError::HostUnreachable,
                   "Target pipe for send not available or recently detached");
  }
  auto permit = co_await async::timeout(limit, closing_, semaphore->acquire());
  // The outer result tells whether the wait ended by itself, the inner one whether a permit was
  // granted. The semaphore moves along with the permit, so it outlives its removal from the map.
  if (permit && *permit) co_return async::OwnedPermit(std::move(semaphore), std::move(**permit));
  if (permit) {
    TARNEL_DEBUG("Woke from acquire on a closed semaphore; peer detached.")
        .with("pipe_id", pipe_id);
    co_return fail(ZmqError::HostUnreachable, "Target pipe was detached during send operation");
  }
  if (permit.error() == async::Interrupted::Cancelled) {
    co_return fail(ZmqError::HostUnreachable, "Target pipe is closing or has been detached");
  }
  // With a limit of zero a busy pipe is an ordinary answer, so it is not logged.
  if (limit != 0s) {
    TARNEL_DEBUG("WritePipeCoordinator: Timeout acquiring send permit.")
        .with("pipe_id", pipe_id, "timeout_opt", debug(limit));
  }
  co_return ran_out_of(limit);
}

}  // namespace tarnel
