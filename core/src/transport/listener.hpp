#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transport/parent_socket.hpp"

namespace tarnel {

/// What differs between listening on TCP and on IPC.
class ListenerTransport {
 public:
  struct Wording {
    std::string_view log_target;
    std::string_view name;           ///< Opens most log events.
    std::string_view scheme;         ///< Opens a connection's URI.
    std::string_view error_suffix;   ///< Ends the listener's errors.
    std::string_view bus_suffix;     ///< Ends the events about a failed bus.
    std::string_view limiter_error;  ///< The accept loop's error when its limiter is closed.
  };

  virtual ~ListenerTransport() = default;

  virtual const Wording& wording() const = 0;

  /// Logs an accepted stream and names its peer, without a scheme.
  virtual std::string note_accepted(const async::StreamListener::Accepted& accepted,
                                    std::string_view listener_uri) const = 0;

  /// Readies an accepted stream for its session. False, after logging why, if it must be dropped.
  virtual bool configure(const async::Stream& /*stream*/, std::string_view /*peer*/) const {
    return true;
  }

  virtual void note_unannounced(std::string_view connection_uri, async::TaskId session) const = 0;

  /// The listener actor is gone, however it ended.
  virtual void clean_up(bool /*aborted_accept_loop*/) const {}
};

/// A running listener. Its address is free once `task` has finished.
struct ListenerHandle {
  MailboxSender mailbox;  ///< Takes `Stop`.
  async::JoinHandle task;
  std::string uri;
};

/// Starts the listener actor and its accept loop on the calling task's worker.
ListenerHandle spawn_listener(Handle handle, std::string uri, async::StreamListener socket,
                              std::shared_ptr<const ListenerTransport> transport,
                              const ParentSocket& parent);

}  // namespace tarnel
