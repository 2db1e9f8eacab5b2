#pragma once

#include <memory>
#include <string>

#include "socket/core/core_actor.hpp"

// The connecting side of the in-process transport.

namespace tarnel {

/// A task for the socket's worker. It always answers `reply_tx`, whatever either socket does
/// meanwhile. On success it has replaced any earlier connection of this socket to the name.
Task<> connect_inproc(std::shared_ptr<SocketCore> core, std::string name, ReplySender<> reply_tx);

/// Succeeds also if there is no such connection.
Task<Result<>> disconnect_inproc(CoreActor& actor, std::string uri);

}  // namespace tarnel
