#pragma once

#include "socket/core/core_actor.hpp"
#include "transport/listener.hpp"

// A socket's way from `Running` to `Finished`: refuse new work, stop the children, let the pipes
// drain within LINGER, clean up. None of it can fail.

namespace tarnel {

/// Stops a listener and completes when its address is free again. False if it had stopped already.
Task<bool> stop_listener(ListenerHandle listener);

/// Tells the socket's listeners, connecters and sessions to stop.
void publish_socket_closing_event(const SocketCore& core);

/// Does nothing outside `Running`. When it completes, the socket's addresses are free, its
/// connecters are gone and no send or receive waits on it. If nothing else has to be waited for,
/// the whole shutdown has run.
Task<> initiate_core_shutdown(CoreActor& actor, bool was_due_to_error);

/// Cleans up after a child in any phase, and then reconnects it or moves the shutdown on.
Task<> handle_actor_stopping_event(CoreActor& actor, const ActorStopping& child);

/// Counts a child that has stopped, however that became known, against what the shutdown waits
/// for, and moves the shutdown on if nothing else is pending. Does nothing outside
/// `StoppingChildren`, nor for a child that the shutdown does not wait for or has counted already.
void account_for_stopped_child(CoreActor& actor, Handle child, ActorType type);

/// The timer's step while lingering.
Task<> check_and_advance_linger(CoreActor& actor);

}  // namespace tarnel
