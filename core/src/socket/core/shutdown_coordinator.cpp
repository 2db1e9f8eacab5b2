/*
 * Tracks which children a shutdown still waits for and when its linger ends.
 * `begin_shutdown_sequence` fills the pending lists from the endpoint records, and the two record
 * methods empty them as ends are reported. After that the linger methods set a deadline and test
 * it along with the pipes. Apart from the step to `CleaningPipes`, callers set the phase
 * themselves, and most methods do nothing useful in the wrong one.
 */
#include "socket/core/shutdown_coordinator.hpp"

#include <algorithm>
#include <array>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::shutdown";

}  // namespace

std::string debug(ShutdownPhase phase) {
  // Indexed by the enumerator's value, so the names must keep the order and number of
  // `ShutdownPhase`.
  static constexpr std::array names{"Running", "StoppingChildren", "Lingering", "CleaningPipes",
                                    "Finished"};
  return names[std::to_underlying(phase)];
}

bool ShutdownCoordinator::begin_shutdown_sequence(const CoreState& state) {
  if (current_phase != ShutdownPhase::Running) return false;
  TARNEL_DEBUG("ShutdownCoordinator: Initiating shutdown. Populating pending lists.")
      .with("handle", core_handle);
  // An unset LINGER is unlimited and differs from `0s`, so it counts as lingering.
  const bool lingers = state.options->linger != 0s;
  for (const auto& [key, record] : state.endpoints) {
    const std::string& uri = record.endpoint_uri;
    if (record.is_listener()) {
      pending_children.emplace(record.handle_id, uri);
      TARNEL_TRACE("Waiting for listener.")
          .with("handle", core_handle, "child_id", record.handle_id, "uri", uri);
      continue;
    }
    // With LINGER at zero every connection is listed. With 5s, an attached one is left out and
    // stays open to drain, while one not yet attached is listed. The entry shares ownership of the
    // connection, so it outlives the endpoint record.
    if (!lingers || !record.is_attached()) {
      pending_connections.emplace(
          record.handle_id, PendingConnection{uri, record.connection_iface, record.is_inproc()});
      TARNEL_TRACE("Waiting for connection.")
          .with("handle", core_handle, "conn_id", record.handle_id, "uri", uri);
    }
    // Noted whether or not it is also pending, for the detach notices of the final cleanup.
    // `pipe_ids` must be set here.
    if (record.is_inproc() && !record.is_outbound_connection) {
      inproc_connections.push_back({record.pipe_ids->read, uri});
      TARNEL_TRACE("Noted accepted inproc connection.").with("handle", core_handle, "uri", uri);
    }
  }
  return true;
}

bool ShutdownCoordinator::record_child_actor_stopped(Handle child) {
  // A handle that is unknown or already counted erases nothing and gives false, so a repeated
  // report cannot start the linger twice.
  if (current_phase == ShutdownPhase::Finished || pending_children.erase(child) == 0) return false;
  TARNEL_DEBUG("Tracked child actor stopped.").with("handle", core_handle, "child_id", child);
  return !is_anything_pending();
}

bool ShutdownCoordinator::record_connection_closed(Handle connection) {
  if (current_phase == ShutdownPhase::Finished || pending_connections.erase(connection) == 0) {
    return false;
  }
  TARNEL_DEBUG("Tracked active connection closed/stopped.")
      .with("handle", core_handle, "conn_id", connection);
  return !is_anything_pending();
}

void ShutdownCoordinator::start_linger_if_needed(TimeLimit linger) {
  if (current_phase != ShutdownPhase::Lingering) {
    TARNEL_WARN("Attempted to start LINGER in incorrect state.")
        .with("handle", core_handle, "current_phase", debug(current_phase));
  } else if (linger == 0s) {
    linger_deadline = Clock::now();
    TARNEL_DEBUG("LINGER is zero.").with("handle", core_handle);
  } else if (linger_deadline) {
    TARNEL_TRACE("Linger deadline already set or effectively active.").with("handle", core_handle);
  } else if (linger) {
    linger_deadline = deadline_after(*linger);
    TARNEL_DEBUG("Starting timed LINGER.").with("handle", core_handle, "d", debug(*linger));
  } else {
    TARNEL_DEBUG("Starting infinite LINGER.").with("handle", core_handle);
  }
}

bool ShutdownCoordinator::is_linger_expired_or_queues_empty(const CoreState& state) const {
  if (current_phase != ShutdownPhase::Lingering) return false;
  const auto is_drained = [](const auto& pipe) { return pipe.second.is_abandoned(); };
  // True as well if there are no pipes at all. Tested before the deadline because draining is the
  // one way for an unlimited linger to end.
  if (std::ranges::all_of(state.pipes_tx, is_drained)) {
    TARNEL_DEBUG("Linger check: All SocketCore pipes_tx empty. Linger can complete.")
        .with("handle", core_handle);
    return true;
  }
  if (!linger_deadline || Clock::now() < *linger_deadline) return false;
  TARNEL_DEBUG("Linger deadline expired. Core pipes_tx empty: false.").with("handle", core_handle);
  return true;
}

void ShutdownCoordinator::advance_to_cleaning_phase() {
  if (current_phase != ShutdownPhase::Lingering) return;
  TARNEL_DEBUG("Advancing to CleaningPipes state.").with("handle", core_handle);
  current_phase = ShutdownPhase::CleaningPipes;
}

}  // namespace tarnel
