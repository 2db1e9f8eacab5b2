#include "transport/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::transport::tcp";

constexpr std::uint32_t default_backlog = 128;

/// What a stream may hold in the kernel beyond the peer's window. A send that finds more there
/// takes nothing, so a sender whose peer falls behind meets its own pipe's limit soon, where the
/// kernel alone would hold megabytes for it. The stream is writable again once less than half of
/// this waits: room for a whole shared write of a session.
constexpr int unsent_limit = 512 << 10;

std::string uri_of(const async::SocketAddress& address) {
  return std::string(tcp_prefix) + address.to_string();
}

IoResult<> configure_socket(const async::Fd& socket, const TcpStreamSettings& settings) {
  TARNEL_TRY(socket.set_socket_option(IPPROTO_TCP, TCP_NODELAY, settings.tcp_nodelay ? 1 : 0));
  TARNEL_TRY(socket.set_socket_option(IPPROTO_TCP, TCP_NOTSENT_LOWAT, unsent_limit));
  const auto& [count, idle, interval, nodelay] = settings;
  if (!idle && !interval && !count) return {};
  TARNEL_TRY(socket.set_socket_option(SOL_SOCKET, SO_KEEPALIVE, 1));
  const std::array<std::pair<int, std::int64_t>, 3> values{{
      {TCP_KEEPIDLE, idle.value_or(0s) / 1s},
      {TCP_KEEPINTVL, interval.value_or(0s) / 1s},
      {TCP_KEEPCNT, count.value_or(0)},
  }};
  for (const auto& [name, value] : values) {
    if (value != 0)
      TARNEL_TRY(socket.set_socket_option(IPPROTO_TCP, name, static_cast<int>(value)));
  }
  return {};
}

class TcpListening final : public ListenerTransport {
 public:
  explicit TcpListening(TcpStreamSettings settings) : settings_(settings) {}

  const Wording& wording() const override {
    static constexpr Wording words{.log_target = log_target,
                                   .name = "TCP",
                                   .scheme = tcp_prefix,
                                   .error_suffix = "",
                                   .bus_suffix = "",
                                   .limiter_error = "Connection limiter closed"};
    return words;
  }

  std::string note_accepted(const async::StreamListener::Accepted& accepted,
                            std::string_view listener_uri) const override {
    std::string peer = accepted.peer.to_string();
    TARNEL_INFO("Accepted TCP connection from {} (for listener {})", peer, listener_uri);
    return peer;
  }

  bool configure(const async::Stream& stream, std::string_view peer) const override {
    const auto applied = apply_tcp_socket_options(stream, settings_);
    if (applied) return true;
    TARNEL_ERROR("Failed to apply TCP options to the stream from {}: {}. Dropping it.", peer,
                 applied.error());
    TARNEL_WARN("Connection setup failed for {}{}, NewConnectionEstablished not published.",
                tcp_prefix, peer);
    return false;
  }

  void note_unannounced(std::string_view connection_uri, async::TaskId session) const override {
    TARNEL_ERROR("Failed to publish NewConnectionEstablished for {}", connection_uri);
    TARNEL_WARN(
        "NewConnectionEstablished publish failed, related session/FD for task_id {} might need "
        "manual cleanup if not handled by its own lifecycle.",
        debug(session));
  }

 private:
  TcpStreamSettings settings_;
};

class TcpConnecting final : public ConnecterTransport {
 public:
  const Wording& wording() const override {
    static constexpr Wording words{.log_target = log_target,
                                   .prefix = "",
                                   .attempt = "Connecter: TCP",
                                   .stopped = "TCP Connecter actor task fully stopped."};
    return words;
  }

  Task<Result<Connected>> try_connect_once(const ConnectRequest& request) const override {
    const std::string& host_and_port = request.endpoint.address;
    const auto addresses = co_await async::resolve(host_and_port);
    if (!addresses) {
      co_return fail(
          ZmqError::DnsResolutionFailed,
          fmt::format("Failed to resolve '{}': {}", host_and_port, addresses.error().message));
    }
    ZmqError last_error(ZmqError::HostUnreachable,
                        "No IP addresses found or all attempts failed for " + host_and_port);
    for (const async::SocketAddress& address : *addresses) {
      auto connected = co_await connect_to(address, request);
      if (connected) co_return connected;
      last_error = connected.error();
    }
    co_return fail(last_error);
  }

  void note_failure(const ConnectRequest& request, std::uint32_t attempt, const ZmqError& error,
                    bool is_fatal) const override {
    TARNEL_WARN("Connecter: TCP connect attempt #{} failed.", attempt)
        .with("handle", request.handle, "uri", request.endpoint.uri, "error", error);
    if (!is_fatal) return;
    TARNEL_ERROR("Connecter: Fatal error. Stopping.")
        .with("handle", request.handle, "uri", request.endpoint.uri, "error", error);
  }

  ZmqError unannounced(const ConnectRequest& request) const override {
    TARNEL_ERROR("Connecter: Failed to publish NewConnectionEstablished for {}.",
                 request.endpoint.uri);
    return {ZmqError::Internal, "Failed to publish NewConnectionEstablished"};
  }

 private:
  static Task<Result<Connected>> connect_to(async::SocketAddress address,
                                            const ConnectRequest& request) {
    const std::string& endpoint = request.endpoint.uri;
    auto stream = co_await async::Stream::connect(address);
    if (!stream) co_return fail(ZmqError::from_io_endpoint(stream.error(), endpoint));
    const auto peer = async::SocketAddress::peer_of(stream->fd());
    if (!peer) co_return fail(ZmqError::from(peer.error()));

    const std::string uri = uri_of(*peer);
    offer(request.parent.monitor_tx,
          {.kind = SocketEvent::Connected, .endpoint = endpoint, .peer_addr = uri});
    TARNEL_CO_TRY(
        apply_tcp_socket_options(*stream, TcpStreamSettings::from(*request.parent.options)));
    TARNEL_INFO("Connecter: TCP connect successful.")
        .with("handle", request.handle, "uri", endpoint, "actual_peer", uri);
    co_return Connected{std::move(*stream), uri};
  }
};

Task<Result<async::SocketAddress>> resolve_listener_address(std::string host_and_port) {
  const auto addresses = co_await async::resolve(host_and_port);
  if (!addresses) {
    co_return fail(ZmqError::DnsResolutionFailed,
                   fmt::format("Failed to resolve listener address '{}': {}", host_and_port,
                               addresses.error().message));
  }
  if (addresses->empty()) {
    co_return fail(ZmqError::DnsResolutionFailed,
                   fmt::format("No IP addresses found for listener host '{}'", host_and_port));
  }
  co_return addresses->front();
}

}  // namespace

TcpStreamSettings TcpStreamSettings::from(const SocketOptions& options) {
  return {options.tcp_keepalive_count, options.tcp_keepalive_idle, options.tcp_keepalive_interval,
          options.tcp_nodelay};
}

Result<> apply_tcp_socket_options(const async::Stream& stream, const TcpStreamSettings& settings) {
  const auto configured = configure_socket(stream.fd(), settings);
  if (!configured) return fail(ZmqError::from(configured.error()));
  return {};
}

Task<Result<ListenerHandle>> TcpListener::create_and_spawn(Handle handle, Endpoint endpoint,
                                                           ParentSocket parent) {
  const auto address = co_await resolve_listener_address(endpoint.address);
  TARNEL_CO_TRY(address);
  auto socket = async::StreamListener::open(*address);
  if (!socket) co_return fail(ZmqError::from(socket.error()));
  if (const auto bound = socket->bind(*address); !bound) {
    co_return fail(ZmqError::from_io_endpoint(bound.error(), endpoint.uri));
  }
  const auto backlog = static_cast<int>(parent.options->backlog.value_or(default_backlog));
  if (const auto listening = socket->listen(backlog); !listening) {
    co_return fail(ZmqError::from(listening.error()));
  }
  const auto local = async::SocketAddress::local_of(socket->fd());
  if (!local) co_return fail(ZmqError::from(local.error()));

  std::string uri = uri_of(*local);
  TARNEL_INFO("TCP Listener bound")
      .with("listener_handle", handle, "local_addr", uri, "user_uri", endpoint.uri);
  co_return spawn_listener(handle, std::move(uri), std::move(*socket),
                           std::make_shared<TcpListening>(TcpStreamSettings::from(*parent.options)),
                           parent);
}

async::JoinHandle TcpConnecter::create_and_spawn(ConnectRequest request,
                                                 std::uint32_t start_attempt) {
  TARNEL_INFO("Long-Lived TCP Connecter actor started.")
      .with("handle", request.handle, "uri", request.endpoint.uri, "attempt_start", start_attempt);
  return spawn_connecter(std::move(request), std::make_unique<TcpConnecting>(), start_attempt);
}

}  // namespace tarnel
