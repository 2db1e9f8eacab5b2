#pragma once

#include <optional>

#include "socket/core/core_actor.hpp"

namespace tarnel {

/// Removes what a stopped listener or session has left in the core, and tells the monitor and the
/// pattern object. Yields the connection's record if it is to be reconnected.
Task<std::optional<EndpointInfo>> cleanup_stopped_child_resources(CoreActor& actor,
                                                                  const ActorStopping& child);

/// Removes the in-process connection that reads `pipe_read_id`, likewise.
Task<> cleanup_session_state_by_pipe(CoreActor& actor, PipeId pipe_read_id);

}  // namespace tarnel
