#pragma once

#include <memory>
#include <string>

#include "socket/core/core_actor.hpp"

// The connecting side of the in-process transport.

namespace tarnel {

/// Starts a task on the calling worker that always answers `reply_tx`, whatever either socket does
/// meanwhile. On success it has replaced any earlier connection of this socket to the name.
///
/// Call it on the core's task. A disconnect of the URI that the core takes afterwards undoes the
/// connect even before it is answered: the connect is still answered as the binder answered, and
/// then leaves no connection and has delivered nothing.
void connect_inproc(std::shared_ptr<SocketCore> core, std::string name, ReplySender<> reply_tx);

/// Ends the socket's connection to `uri` and undoes its connects to it that are still unanswered.
/// Succeeds also if there is no such connection.
Task<Result<>> disconnect_inproc(CoreActor& actor, std::string uri);

}  // namespace tarnel
