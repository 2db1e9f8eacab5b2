/*
 * Takes a socket from running to finished in steps. `initiate_core_shutdown` stops the listeners,
 * the connecters and the listed connections; if some have yet to report, their stop events are
 * counted until none is pending, and then lingering starts. `check_and_advance_linger` tests
 * whether the pipes have drained or the deadline has passed, and then runs the final cleanup. The
 * phase in the shutdown coordinator decides what an event does, so the order of phase changes and
 * calls matters. Locks on the core state are released before each await.
 */
#include "socket/core/shutdown.hpp"

#include <algorithm>

#include "async/select.hpp"
#include "log/log.hpp"
#include "socket/core/pipe_manager.hpp"
#include "socket/core/reconnect.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::shutdown";

/// The names stay in the core's own set, so a request that is already on its way is told why it is
/// refused.
void free_inproc_names(const SocketCore& core) {
  const auto state = core.core_state.read();
  for (const std::string& name : state->bound_inproc_names) {
    core.context.inner().unregister_inproc(name, core.handle);
  }
}

Task<> stop_connecters(CoreActor& actor) {
  if (actor.connecters.empty()) co_return;
  // They share this worker, so after one turn those that have a stop signal have ended by it.
  co_await async::yield_now();
  // Emptying the actor's map first means that nothing that runs during the joins can alter the
  // entries being walked.
  const auto connecters = std::exchange(actor.connecters, {});
  // All are aborted before the first join, so they wind down together and not one after the other.
  for (const auto& [handle, connecter] : connecters) connecter.task.abort();
  for (const auto& [handle, connecter] : connecters) std::ignore = co_await connecter.task.join();
}

Task<> stop_child_listener(const SocketCore& core, Handle child, std::string uri) {
  // A listener's record is filed under its own URI (`CoreState::add_listener` sees to that), so
  // the URI is enough to find it. The result is a copy and stays valid across the await below.
  const auto record = core.record_under(uri);
  if (!record || !record->is_listener()) {
    TARNEL_WARN(
        "Could not find mailbox for Listener actor during shutdown. It may have already stopped.")
        .with("parent_handle", core.handle, "child_handle", child, "uri", uri);
    co_return;
  }
  ListenerHandle listener{record->mailbox, *record->task_handle, std::move(uri)};
  if (!co_await stop_listener(std::move(listener))) {
    TARNEL_WARN("Failed to send Stop to Listener actor {}.", child)
        .with("parent_handle", core.handle, "child_handle", child);
  }
}

Task<> stop_child_listener_actors(CoreActor& actor) {
  // Stopping a listener does not take it off this list. That happens when its stop is counted, so
  // a socket with listeners normally passes through `StoppingChildren`.
  const auto& listeners = actor.shutdown_coordinator.pending_children;
  if (listeners.empty()) co_return;
  TARNEL_DEBUG("Stopping child Listener actors...")
      .with("handle", actor.handle, "count", listeners.size());
  std::vector<Task<>> stops;
  stops.reserve(listeners.size());
  for (const auto& [child, uri] : listeners) {
    stops.push_back(stop_child_listener(actor.core, child, uri));
  }
  co_await async::join_all(std::move(stops));
}

// `pending` is taken by value because the last step erases the map entry it was copied from.
Task<> close_one(CoreActor& actor, Handle id, ShutdownCoordinator::PendingConnection pending) {
  const auto closed = co_await pending.connection->close_connection();
  if (!closed) {
    // A session may end of itself before its stop event reaches the core.
    const log::Level level = pending.connection->has_ended() ? log::Level::Debug : log::Level::Warn;
    TARNEL_LOG(level, "Error from ISocketConnection.close_connection(): {}", closed.error())
        .with("parent_handle", actor.handle, "conn_id", id, "uri", pending.uri);
  }
  // No actor reports the end of an in-process connection.
  if (pending.is_inproc) actor.shutdown_coordinator.record_connection_closed(id);
}

Task<> close_active_connections(CoreActor& actor) {
  const auto& connections = actor.shutdown_coordinator.pending_connections;
  if (connections.empty()) co_return;
  TARNEL_DEBUG("Closing active connections via ISocketConnection...")
      .with("handle", actor.handle, "count", connections.size());
  std::vector<Task<>> closes;
  closes.reserve(connections.size());
  for (const auto& [id, pending] : connections) closes.push_back(close_one(actor, id, pending));
  co_await async::join_all(std::move(closes));
}

/// Fails the sends that wait for room. A reader that lingers drains its pipe and then ends.
void close_pipes_for_sending(const SocketCore& core) {
  const auto state = core.core_state.read();
  for (const auto& [id, pipe] : state->pipes_tx) pipe.close();
}

void drop_pipes(SocketCore& core) {
  auto state = core.core_state.write();
  state->pipes_tx.clear();
  // The handles are moved out under the lock, so the state no longer lists a reader by the time it
  // is aborted.
  for (const auto& [id, reader] : std::exchange(state->pipe_reader_task_handles, {})) {
    reader.task.abort();
    TARNEL_TRACE("Aborted pipe reader.").with("handle", core.handle, "pipe_id", id);
  }
}

/// No actor reports the end of an in-process connection, so their records are always left here;
/// any other record is of a child whose end the shutdown never heard of.
Task<> close_remaining_endpoints(SocketCore& core) {
  // From here on `peer_of` finds no connection by its pipe, so whatever needs that lookup must
  // come earlier.
  core.core_state.write()->pipe_read_id_to_endpoint_uri.clear();
  // Each write guard lasts for its own statement, so the lock is not held while the connections
  // close below.
  const auto remaining = std::exchange(core.core_state.write()->endpoints, {});
  if (remaining.empty()) co_return;
  const bool are_inproc =
      std::ranges::all_of(remaining, [](const auto& entry) { return entry.second.is_inproc(); });
  TARNEL_LOG(are_inproc ? log::Level::Debug : log::Level::Warn,
             "Endpoints map not empty. Forcing clear. Rem: {}", remaining.size())
      .with("handle", core.handle);
  for (const auto& [uri, record] : remaining) {
    // The result is ignored, since `close_one` may have closed an in-process connection already.
    std::ignore = co_await record.connection_iface->close_connection();
  }
}

Task<> perform_final_pipe_cleanup(CoreActor& actor) {
  ShutdownCoordinator& coordinator = actor.shutdown_coordinator;
  // Takes effect just from `Lingering`, so `start_lingering` must have run before.
  coordinator.advance_to_cleaning_phase();
  TARNEL_INFO("SocketCore performing final pipe and resource cleanup.")
      .with("handle", actor.handle);
  drop_pipes(actor.core);
  for (const Peer& peer : coordinator.inproc_connections) {
    // This lookup needs the pipe mapping and the record, both of which `close_remaining_endpoints`
    // clears. The detach notices therefore go out before that call.
    if (!actor.core.peer_of(peer.pipe_read_id)) continue;  // It left while the socket lingered.
    TARNEL_DEBUG("Notifying ISocket of inproc pipe detach.")
        .with("handle", actor.handle, "pipe_read_id", peer.pipe_read_id, "uri", peer.uri);
    co_await actor.socket_logic->pipe_detached(peer.pipe_read_id);
  }
  co_await close_remaining_endpoints(actor.core);
  // Set last, after every await. From now on the coordinator ignores reports of stopped children.
  coordinator.current_phase = ShutdownPhase::Finished;
  TARNEL_INFO("SocketCore final cleanup complete. Shutdown finished.").with("handle", actor.handle);
}

void start_lingering(CoreActor& actor) {
  // The phase has to be set first: `start_linger_if_needed` sets no deadline in any other phase.
  actor.shutdown_coordinator.current_phase = ShutdownPhase::Lingering;
  actor.shutdown_coordinator.start_linger_if_needed(actor.core.option(&SocketOptions::linger));
}

bool is_done_lingering(const CoreActor& actor) {
  return actor.shutdown_coordinator.is_linger_expired_or_queues_empty(
      *actor.core.core_state.read());
}

/// A connecter ends once it has handed its stream over, any child may be told to stop, and a
/// session ends when its peer goes: the session warns itself of a peer that cut a message short.
bool is_normal_end(const ActorStopping& child) {
  return !child.error ||
         (child.actor_type == ActorType::Session && child.error->is(ZmqError::ConnectionClosed));
}

/// True if `child` was the last thing that the shutdown waited for.
bool account_for(ShutdownCoordinator& coordinator, Handle child, ActorType type) {
  // Other types, such as connecters, are not on the pending lists and yield false. A listener and
  // a session are looked up in different maps.
  if (type == ActorType::Listener) return coordinator.record_child_actor_stopped(child);
  return type == ActorType::Session && coordinator.record_connection_closed(child);
}

}  // namespace

Task<bool> stop_listener(ListenerHandle listener) {
  const bool sent = co_await listener.mailbox.send(Stop());
  // Joined even if the stop could not be sent, so the listener's task has ended in both cases.
  std::ignore = co_await listener.task.join();
  co_return sent;
}

void publish_socket_closing_event(const SocketCore& core) {
  // An unset LINGER means no time limit. It differs from `0s` and so counts as lingering.
  const bool is_lingering = core.option(&SocketOptions::linger) != 0s;
  if (core.context.event_bus().publish(SocketClosing{core.handle, is_lingering})) {
    TARNEL_DEBUG("Published SocketClosing event for self.").with("socket_handle", core.handle);
  } else {
    TARNEL_WARN("Failed to publish SocketClosing event for self.")
        .with("socket_handle", core.handle);
  }
}

Task<> initiate_core_shutdown(CoreActor& actor, bool was_due_to_error) {
  // The phase stays `Running` through the awaits below and changes once the stop signals have gone
  // out.
  if (!actor.is_in_running_phase()) co_return;
  TARNEL_INFO("Initiating SocketCore shutdown steps.")
      .with("handle", actor.handle, "was_due_to_error", was_due_to_error);
  ShutdownCoordinator& coordinator = actor.shutdown_coordinator;
  // Comes first so that `is_running` turns false and waiting operations end before anything is
  // taken down.
  actor.core.closing.cancel();
  free_inproc_names(actor.core);
  // Must precede the stop steps, which walk the lists that this call fills.
  coordinator.begin_shutdown_sequence(*actor.core.core_state.read());

  co_await stop_child_listener_actors(actor);
  co_await stop_connecters(actor);
  co_await close_active_connections(actor);
  // Connections that linger were left off the pending list and are still open here. Their pipes
  // take no more messages but can drain.
  close_pipes_for_sending(actor.core);

  // Typically listeners and sessions, whose ends arrive as events. `account_for_stopped_child`
  // carries on from here and needs the phase set below.
  if (coordinator.is_anything_pending()) {
    TARNEL_DEBUG(
        "State: StoppingChildren. Waiting for child actors and active connections to stop.")
        .with("handle", actor.handle);
    coordinator.current_phase = ShutdownPhase::StoppingChildren;
    co_return;
  }
  TARNEL_DEBUG("No pending children/connections after initial stop signals. Moving to Lingering.")
      .with("handle", actor.handle);
  start_lingering(actor);
  // With LINGER at zero the deadline is the current time, so it has passed at once and the cleanup
  // runs within this call. The same happens if there are no pipes to drain.
  if (is_done_lingering(actor)) co_await perform_final_pipe_cleanup(actor);
}

Task<> handle_actor_stopping_event(CoreActor& actor, const ActorStopping& child) {
  // Does nothing for a child that is not a connecter.
  actor.connecters.erase(child.handle_id);
  const auto lost = co_await cleanup_stopped_child_resources(actor, child);
  // Read after the await, as the phase may have moved on while the cleanup ran.
  const ShutdownPhase phase = actor.shutdown_coordinator.current_phase;
  if (phase == ShutdownPhase::Running) {
    TARNEL_LOG(is_normal_end(child) ? log::Level::Debug : log::Level::Warn,
               "Child stopped unexpectedly while Core Running.")
        .with("handle", actor.handle, "child_id", child.handle_id)
        .with("stopped_actor_type", child.actor_type, "uri", debug(child.endpoint_uri));
    if (lost) schedule_reconnect(actor.core, *lost);
  } else if (phase != ShutdownPhase::StoppingChildren) {
    TARNEL_DEBUG("Received late ActorStopping event during phase {}. Cleanup already done.",
                 debug(phase))
        .with("handle", actor.handle, "child_id", child.handle_id);
  } else {
    account_for_stopped_child(actor, child.handle_id, child.actor_type);
  }
}

void account_for_stopped_child(CoreActor& actor, Handle child, ActorType type) {
  // Children that stop during the linger are not counted: the pipes and the deadline decide its
  // end.
  if (actor.shutdown_coordinator.current_phase != ShutdownPhase::StoppingChildren) return;
  if (!account_for(actor.shutdown_coordinator, child, type)) return;
  TARNEL_DEBUG("All children/connections now stopped. Moving to Lingering.")
      .with("handle", actor.handle);
  // Starts the linger but does not test for its end, even with LINGER at zero.
  // `check_and_advance_linger` does that and runs the cleanup.
  start_lingering(actor);
}

Task<> check_and_advance_linger(CoreActor& actor) {
  ShutdownCoordinator& coordinator = actor.shutdown_coordinator;
  // With an unset LINGER there is never a deadline, so the option is read again at each step. If
  // it is changed to 2s meanwhile, the 2s count from the next step. A deadline once set is not
  // revised here.
  if (!coordinator.linger_deadline) {
    coordinator.start_linger_if_needed(actor.core.option(&SocketOptions::linger));
  }
  // False in any phase but `Lingering`, so a step at another time goes no further.
  if (!is_done_lingering(actor)) co_return;
  TARNEL_DEBUG("Linger complete/queues empty. Advancing to CleaningPipes.")
      .with("handle", actor.handle);
  co_await perform_final_pipe_cleanup(actor);
}

}  // namespace tarnel
