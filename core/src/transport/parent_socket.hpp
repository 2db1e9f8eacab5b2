#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/semaphore.hpp"
#include "async/stream.hpp"
#include "context.hpp"

namespace tarnel {

/// A stream that a listener has accepted or a connecter has opened.
struct NewStream {
  async::Stream stream;
  std::string endpoint_uri;
  std::string target_endpoint_uri;
  std::optional<Handle> connecter_id;
  std::optional<async::OwnedPermit> connection_permit;
};

/// What a listener or a connecter knows of the socket it works for, as of its own start.
struct ParentSocket {
  Handle id;
  Context context;
  std::shared_ptr<const SocketOptions> options;
  std::shared_ptr<ISocket> socket_logic;
  Monitor monitor_tx;
  /// One permit: the connection that holds it runs on the socket's own worker.
  std::shared_ptr<async::Semaphore> home_seat;

  /// Announces the stream to the socket core and spawns its session. Call it on the socket's
  /// worker. If nobody hears the announcement, the session runs anyway and its task is named.
  std::expected<void, async::TaskId> start_session(NewStream connection) const;
};

}  // namespace tarnel
