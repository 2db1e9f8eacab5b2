#pragma once

#include "socket/core/core_actor.hpp"

namespace tarnel {

/// Acts on one event if it concerns this socket. An error is fatal for the socket.
Task<Result<>> process_system_event(CoreActor& actor, SystemEvent event);

}  // namespace tarnel
