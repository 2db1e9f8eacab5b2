#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "async/channel.hpp"
#include "async/time.hpp"
#include "log/debug.hpp"

namespace tarnel {

/// What a socket reports to its monitor about an endpoint or a connection.
struct SocketEvent {
  enum Kind : std::uint8_t {
    Listening,           ///< A bind succeeded; `endpoint` is the URI actually bound.
    BindFailed,          ///< With `error_msg`.
    Accepted,            ///< With `peer_addr`.
    AcceptFailed,        ///< With `error_msg`.
    Connected,           ///< With `peer_addr`.
    ConnectDelayed,      ///< The first attempt failed and more follow. With `error_msg`.
    ConnectRetried,      ///< The next attempt is `interval` away.
    ConnectFailed,       ///< No more attempts follow. With `error_msg`.
    Closed,              ///< A bound endpoint was closed.
    Disconnected,        ///< A connection ended.
    HandshakeFailed,     ///< With `error_msg`.
    HandshakeSucceeded,  ///< The connection now carries data.
  };

  Kind kind;
  std::string endpoint;
  std::string error_msg{};
  std::string peer_addr{};
  Duration interval{};
};

std::string debug(const SocketEvent& event);

/// A socket's monitor channel, if it has one.
using Monitor = std::optional<async::Sender<SocketEvent>>;

/// Never waits. False if there is a monitor and it is full or closed, which drops the event.
bool offer(const Monitor& monitor, SocketEvent event);

}  // namespace tarnel

TARNEL_FORMAT_AS_DEBUG(tarnel::SocketEvent);
