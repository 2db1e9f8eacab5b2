#pragma once

#include "socket/core/core_actor.hpp"

namespace tarnel {

/// Carries out one command. Its outcome, good or bad, goes to the command's reply channel.
Task<> process_socket_command(CoreActor& actor, Command command);

}  // namespace tarnel
