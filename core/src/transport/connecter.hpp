#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/endpoint.hpp"
#include "transport/parent_socket.hpp"

namespace tarnel {

/// What one connecter is to do.
struct ConnectRequest {
  Handle handle;
  Endpoint endpoint;  ///< What to dial.
  /// What the user asked for. It differs when a host name is redialled by its numeric address.
  std::string target_endpoint_uri;
  ParentSocket parent;
};

/// What differs between connecting over TCP and over IPC.
class ConnecterTransport {
 public:
  struct Wording {
    std::string_view log_target;
    std::string_view prefix;   ///< Opens the texts that only one of the two qualifies.
    std::string_view attempt;  ///< Opens the event that announces an attempt.
    std::string_view stopped;
  };

  struct Connected {
    async::Stream stream;
    std::string uri;
  };

  virtual ~ConnecterTransport() = default;

  virtual const Wording& wording() const = 0;

  /// One attempt, which logs its success and tells the monitor. Cancelling it leaves nothing.
  virtual Task<Result<Connected>> try_connect_once(const ConnectRequest& request) const = 0;

  virtual void note_failure(const ConnectRequest& /*request*/, std::uint32_t /*attempt*/,
                            const ZmqError& /*error*/, bool /*is_fatal*/) const {}

  /// The error for a connection that could not be announced.
  virtual ZmqError unannounced(const ConnectRequest& request) const = 0;
};

/// Starts a connecter on the calling task's worker. It retries until it has handed one stream to a
/// session, meets a fatal error, sees its socket close, or is aborted.
async::JoinHandle spawn_connecter(ConnectRequest request,
                                  std::unique_ptr<const ConnecterTransport> transport,
                                  std::uint32_t start_attempt);

/// Whether trying again is pointless.
bool is_fatal_connect_error(const ZmqError& error);

}  // namespace tarnel
