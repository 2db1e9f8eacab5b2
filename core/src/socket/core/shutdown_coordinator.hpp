#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "socket/core/state.hpp"

namespace tarnel {

enum class ShutdownPhase : std::uint8_t {
  Running,
  StoppingChildren,  ///< Listeners and sessions that were told to stop have yet to report.
  Lingering,         ///< The pipes may drain, within LINGER.
  CleaningPipes,
  Finished,
};

std::string debug(ShutdownPhase phase);

/// Where a socket's shutdown stands. Only the core's own task uses it.
struct ShutdownCoordinator {
  struct PendingConnection {
    std::string uri;
    std::shared_ptr<ISocketConnection> connection;
    bool is_inproc;
  };

  /// Lists what must stop before lingering starts. With LINGER not zero that leaves out the
  /// connections that may have messages to send. False outside `Running`.
  bool begin_shutdown_sequence(const CoreState& state);

  // Each is true if it has just accounted for the last thing pending.
  bool record_child_actor_stopped(Handle child);
  bool record_connection_closed(Handle connection);

  bool is_anything_pending() const {
    return !pending_children.empty() || !pending_connections.empty();
  }

  void start_linger_if_needed(TimeLimit linger);

  /// A pipe counts as empty once its reader has passed everything on and let go of it.
  bool is_linger_expired_or_queues_empty(const CoreState& state) const;

  void advance_to_cleaning_phase();

  Handle core_handle;
  ShutdownPhase current_phase = ShutdownPhase::Running;
  std::map<Handle, std::string> pending_children{};
  std::map<Handle, PendingConnection> pending_connections{};
  std::vector<Peer> inproc_connections{};  ///< Those that this socket accepted.
  std::optional<Instant> linger_deadline{};
};

}  // namespace tarnel
