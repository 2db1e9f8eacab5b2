#pragma once

#include <memory>

#include "runtime/event_bus.hpp"
#include "socket/isocket.hpp"

namespace tarnel {

/// Starts the core's task on the socket's worker. It takes one input at a time, events before
/// commands before its timer, until the socket's shutdown has finished.
void spawn_command_loop(std::shared_ptr<ISocket> socket_logic, MailboxReceiver mailbox,
                        EventReceiver events);

}  // namespace tarnel
