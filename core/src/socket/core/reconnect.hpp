#pragma once

#include <string>
#include <utility>
#include <vector>

#include "socket/core/core_actor.hpp"

// Starting and stopping connecters, and the backoff between one connecter and the next.

namespace tarnel {

/// Starts a connecter that dials `uri` on behalf of the user's `target_endpoint_uri`.
void respawn_connecter_actor(CoreActor& actor, const std::string& uri,
                             const std::string& target_endpoint_uri);

/// Ends every connecter and scheduled reconnection for `endpoint`.
void stop_connecting_to(CoreActor& actor, const std::string& endpoint);

void handle_connect_failed_event(CoreActor& actor, const ConnectionAttemptFailed& event);

/// What to dial to get an outbound connection back: for TCP the peer's numeric address, for IPC the
/// user's path.
const std::string& redial_uri(const EndpointInfo& connection);

/// Whether a connection that `error` has ended is to be made again.
bool should_reconnect(const SocketCore& core, const EndpointInfo& connection,
                      const ZmqError& error);

void schedule_reconnect(SocketCore& core, const EndpointInfo& connection);

/// The URIs whose backoff has run out, each with the user's endpoint. They are no longer scheduled.
std::vector<std::pair<std::string, std::string>> take_due_reconnects(SocketCore& core);

}  // namespace tarnel
