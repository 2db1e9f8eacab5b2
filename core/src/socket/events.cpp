#include "socket/events.hpp"

#include <array>

namespace tarnel {
namespace {

enum class Detail : std::uint8_t { None, Error, Peer, Interval };

struct KindInfo {
  std::string_view name;
  Detail detail;
};

/// Indexed by `SocketEvent::Kind`.
constexpr std::array<KindInfo, SocketEvent::HandshakeSucceeded + 1> kinds{{
    {"Listening", Detail::None},
    {"BindFailed", Detail::Error},
    {"Accepted", Detail::Peer},
    {"AcceptFailed", Detail::Error},
    {"Connected", Detail::Peer},
    {"ConnectDelayed", Detail::Error},
    {"ConnectRetried", Detail::Interval},
    {"ConnectFailed", Detail::Error},
    {"Closed", Detail::None},
    {"Disconnected", Detail::None},
    {"HandshakeFailed", Detail::Error},
    {"HandshakeSucceeded", Detail::None},
}};

}  // namespace

std::string debug(const SocketEvent& event) {
  const auto [name, detail] = kinds[event.kind];
  DebugStruct form(name);
  form.field("endpoint", event.endpoint);
  if (detail == Detail::Error) form.field("error_msg", event.error_msg);
  if (detail == Detail::Peer) form.field("peer_addr", event.peer_addr);
  if (detail == Detail::Interval) form.field("interval", event.interval);
  return form.finish();
}

bool offer(const Monitor& monitor, SocketEvent event) {
  return !monitor || monitor->try_send(std::move(event)) == async::SendStatus::Sent;
}

}  // namespace tarnel
