#pragma once

#include <string>

#include "socket/core/core_actor.hpp"

// The binding side of the in-process transport. All of it runs on the binder's core task.

namespace tarnel {

Result<> bind_inproc(SocketCore& core, const std::string& name);

/// Connections made through the name go on working.
void unbind_inproc(const SocketCore& core, const std::string& name);

/// Accepts a connection and answers the request once the pattern object knows the peer.
Task<> process_inproc_binding_request_event(CoreActor& actor, InprocBindingRequest& request);

/// Removes the connection whose connector has stopped reading `closed_pipe_id`.
Task<> handle_inproc_pipe_peer_closed_event(CoreActor& actor, PipeId closed_pipe_id);

/// The refusal of a connect to a name that nobody holds.
ZmqError name_not_bound(const std::string& name);

/// One socket's end of a connection, on either side.
struct InprocEnd {
  std::string connector_uri;
  bool is_outbound;
  PipeIds pipe_ids;
  InprocPipeSender pipe;
  Handle binder;
};

void record_inproc_end(SocketCore& core, InprocEnd end);

}  // namespace tarnel
