#pragma once

#include <cstdint>
#include <optional>

#include "transport/connecter.hpp"
#include "transport/listener.hpp"

namespace tarnel {

/// A keep-alive value of zero stands for the system's default.
struct TcpStreamSettings {
  std::optional<std::uint32_t> tcp_keepalive_count;
  std::optional<Duration> tcp_keepalive_idle;
  std::optional<Duration> tcp_keepalive_interval;
  bool tcp_nodelay = true;

  static TcpStreamSettings from(const SocketOptions& options);
};

/// Keep-alive is switched on exactly if one of its three values is present. Whatever the settings,
/// the kernel keeps at most 512 KiB of the stream unsent beyond the peer's window: a send that
/// finds more takes nothing, and the stream is writable again once it holds less than 256 KiB.
Result<> apply_tcp_socket_options(const async::Stream& stream, const TcpStreamSettings& settings);

struct TcpListener {
  /// Listens on the first address that the host resolves to. The handle's URI is the one bound.
  static Task<Result<ListenerHandle>> create_and_spawn(Handle handle, Endpoint endpoint,
                                                       ParentSocket parent);
};

struct TcpConnecter {
  /// `start_attempt` counts earlier attempts, whose backoff this connecter continues.
  static async::JoinHandle create_and_spawn(ConnectRequest request, std::uint32_t start_attempt);
};

}  // namespace tarnel
