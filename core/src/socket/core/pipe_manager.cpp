/*
 * Takes ended listeners, sessions and in-process connections out of the core's state and reports
 * their end to the monitor and the pattern object. A stopped child is found by its handle, an
 * in-process connection by the pipe it reads. In both cases a plain helper changes the state under
 * the write lock and returns before the pattern object is awaited, so the lock is not held across
 * a suspension.
 */
#include "socket/core/pipe_manager.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "socket/core/reconnect.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::pipe_manager";

/// The URI only speeds the search up: by now it may belong to a later connection.
std::optional<EndpointInfo> take_record_of(CoreState& state, const ActorStopping& child) {
  // The handle decides whose record it is. If child 5 stops but its URI now belongs to child 9,
  // the lookup by URI is rejected and the scan finds 5 or nothing, leaving 9 in place.
  const auto is_childs = [&](const auto& entry) {
    return entry.second.handle_id == child.handle_id;
  };
  auto found = state.endpoints.find(child.endpoint_uri.value_or(""));
  if (found == state.endpoints.end() || !is_childs(*found)) {
    found = std::ranges::find_if(state.endpoints, is_childs);
  }
  if (found == state.endpoints.end()) return std::nullopt;
  return std::move(state.endpoints.extract(found).mapped());
}

std::optional<EndpointInfo> remove_child(SocketCore& core, const ActorStopping& child) {
  auto state = core.core_state.write();
  auto record = take_record_of(*state, child);
  if (!record) {
    TARNEL_DEBUG(
        "No EndpointInfo found to remove for stopped child (might be PipeReader or already cleaned "
        "up).")
        .with("handle", core.handle, "child_id", child.handle_id);
    return std::nullopt;
  }
  TARNEL_DEBUG("Removed EndpointInfo for stopped child.")
      .with("handle", core.handle, "child_id", child.handle_id, "uri", record->endpoint_uri);
  // The task may still be running when its stop is handled; one that has finished is left alone.
  if (record->task_handle && !record->task_handle->is_finished()) {
    record->task_handle->abort();
    TARNEL_DEBUG("Aborted task_handle for stopped child.")
        .with("handle", core.handle, "child_id", child.handle_id);
  }
  // Taking the record out touched only `endpoints`, so the pipe's own state is removed separately,
  // under the same lock.
  if (record->pipe_ids) {
    state->remove_pipe_state(*record->pipe_ids);
    TARNEL_DEBUG("Removed pipe state for stopped child.")
        .with("handle", core.handle, "child_id", child.handle_id);
  }
  return record;
}

// A listener reports Closed whatever the error. For a connection only security and authentication
// errors count as a failed handshake and carry their text; any other ending is a plain
// Disconnected.
SocketEvent farewell_event(const EndpointInfo& record, const std::optional<ZmqError>& error) {
  if (record.is_listener()) return {SocketEvent::Closed, record.endpoint_uri};
  if (error && error->is(ZmqError::SecurityError, ZmqError::AuthenticationFailure)) {
    return {SocketEvent::HandshakeFailed, record.endpoint_uri, to_string(*error)};
  }
  return {SocketEvent::Disconnected, record.endpoint_uri};
}

void remove_connection_by_pipe(SocketCore& core, PipeId pipe_read_id) {
  auto state = core.core_state.write();
  if (!state->find_connection(pipe_read_id)) {
    TARNEL_WARN(
        "cleanup_session_state_by_pipe: No endpoint_uri found for pipe_read_id. Might have been "
        "cleaned up already.")
        .with("handle", core.handle, "pipe_read_id", pipe_read_id);
    return;
  }
  // The check above must come first, since `at` throws for an unknown id.
  const auto record = state->take_endpoint(state->pipe_read_id_to_endpoint_uri.at(pipe_read_id));
  TARNEL_INFO("Removed EndpointInfo during cleanup_session_state_by_pipe.")
      .with("handle", core.handle, "uri", record->endpoint_uri, "pipe_read_id", pipe_read_id);
  // The caller knows only the read id; the record supplies the write id as well.
  state->remove_pipe_state(*record->pipe_ids);
  state->send_monitor_event(farewell_event(*record, std::nullopt));
}

}  // namespace

Task<std::optional<EndpointInfo>> cleanup_stopped_child_resources(CoreActor& actor,
                                                                  const ActorStopping& child) {
  TARNEL_DEBUG("Cleaning up resources for stopped child actor.")
      .with("parent_core_handle", actor.handle, "stopped_child_id", child.handle_id)
      .with("stopped_child_actor_type", child.actor_type)
      .with("uri", debug(child.endpoint_uri), "error", debug(child.error));
  auto record = remove_child(actor.core, child);
  if (!record) co_return std::nullopt;
  actor.core.send_monitor_event(farewell_event(*record, child.error));
  // `pipe_ids` is read below without a check, so `is_attached` must imply that it is set.
  if (record->is_attached()) {
    co_await actor.socket_logic->pipe_detached(record->pipe_ids->read);
    TARNEL_DEBUG("Notified ISocket of pipe detachment.")
        .with("handle", actor.handle, "child_id", child.handle_id)
        .with("pipe_read_id", record->pipe_ids->read);
  }
  // A child that stopped without an error is not reconnected. Otherwise the record is handed to
  // the caller, as the core no longer holds it.
  if (child.error && should_reconnect(actor.core, *record, *child.error)) co_return record;
  co_return std::nullopt;
}

Task<> cleanup_session_state_by_pipe(CoreActor& actor, PipeId pipe_read_id) {
  TARNEL_DEBUG("Cleaning up state by pipe_read_id.")
      .with("handle", actor.handle, "pipe_read_id", pipe_read_id);
  remove_connection_by_pipe(actor.core, pipe_read_id);
  // Runs even if no record was found, so the pattern object can be told of a pipe whose record has
  // already gone.
  co_await actor.socket_logic->pipe_detached(pipe_read_id);
}

}  // namespace tarnel
