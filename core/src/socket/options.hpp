#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/time.hpp"
#include "error.hpp"
#include "message.hpp"
#include "socket/socket_type.hpp"

// <netinet/tcp.h> defines TCP_CORK as a macro. A file that includes it has to #undef that before it
// can name our option.
#pragma push_macro("TCP_CORK")
#undef TCP_CORK

/// Option ids. Integers and flags are 4 bytes, little-endian; a flag is on exactly when it is 1.
namespace tarnel::option {

inline constexpr std::int32_t ROUTING_ID = 5;
inline constexpr std::int32_t SUBSCRIBE = 6;
inline constexpr std::int32_t UNSUBSCRIBE = 7;
inline constexpr std::int32_t TYPE = 16;
inline constexpr std::int32_t LINGER = 17;
inline constexpr std::int32_t RECONNECT_IVL = 18;
inline constexpr std::int32_t RECONNECT_IVL_MAX = 21;
inline constexpr std::int32_t SNDHWM = 23;
inline constexpr std::int32_t RCVHWM = 24;
inline constexpr std::int32_t RCVTIMEO = 27;
inline constexpr std::int32_t SNDTIMEO = 28;
inline constexpr std::int32_t LAST_ENDPOINT = 32;
inline constexpr std::int32_t ROUTER_MANDATORY = 33;
inline constexpr std::int32_t TCP_KEEPALIVE = 34;
inline constexpr std::int32_t TCP_KEEPALIVE_IDLE = 35;
inline constexpr std::int32_t TCP_KEEPALIVE_CNT = 36;
inline constexpr std::int32_t TCP_KEEPALIVE_INTVL = 37;
inline constexpr std::int32_t HEARTBEAT_IVL = 38;
inline constexpr std::int32_t HEARTBEAT_TIMEOUT = 39;
inline constexpr std::int32_t HANDSHAKE_IVL = 41;
inline constexpr std::int32_t AUTO_DELIMITER = 42;
inline constexpr std::int32_t PLAIN_SERVER = 44;
inline constexpr std::int32_t PLAIN_USERNAME = 45;
inline constexpr std::int32_t PLAIN_PASSWORD = 46;
inline constexpr std::int32_t ZAP_DOMAIN = 55;
inline constexpr std::int32_t MAX_CONNECTIONS = 1000;
inline constexpr std::int32_t TCP_CORK = 1172;

}  // namespace tarnel::option

#pragma pop_macro("TCP_CORK")

namespace tarnel {

inline constexpr std::size_t max_routing_id_size = 255;

struct PlainMechanismSocketOptions {
  bool enabled = false;  ///< Set for good by any of the three PLAIN options.
  std::optional<bool> server_role;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

/// No option sets these and nothing acts on them.
struct IOURingSocketOptions {
  bool send_zerocopy = false;
  bool recv_multishot = false;
  bool session_enabled = false;
};

/// A socket's options. A socket shares them as an immutable value and replaces it on every change,
/// so listeners, connecters and connections keep the values they started with.
struct SocketOptions {
  std::size_t rcvhwm = 256;
  std::size_t sndhwm = 256;
  TimeLimit rcvtimeo;
  TimeLimit sndtimeo;
  TimeLimit linger = 0s;
  std::optional<Duration> reconnect_ivl = 1s;
  std::optional<Duration> reconnect_ivl_max = 0s;
  std::optional<std::uint32_t> backlog;
  std::optional<Blob> routing_id;
  std::string socket_type_name = "UNKNOWN";
  std::int32_t tcp_keepalive_enabled = 0;
  std::optional<Duration> tcp_keepalive_idle;
  std::optional<std::uint32_t> tcp_keepalive_count;
  std::optional<Duration> tcp_keepalive_interval;
  bool tcp_nodelay = true;
  std::optional<std::size_t> max_connections = 1024;
  std::optional<Duration> heartbeat_ivl;
  std::optional<Duration> heartbeat_timeout;
  std::optional<Duration> handshake_ivl;
  bool router_mandatory = false;
  bool tcp_cork = false;
  IOURingSocketOptions io_uring;
  std::optional<std::string> zap_domain;
  PlainMechanismSocketOptions plain_options;
};

/// Never shows the password.
std::string debug(const SocketOptions& options);

/// How a wait that outlasted a send or receive time-out of `limit` is reported.
inline std::unexpected<ZmqError> ran_out_of(TimeLimit limit) {
  return fail(limit == 0s ? ZmqError::ResourceLimitReached : ZmqError::Timeout);
}

/// What one session needs of the options.
struct ZmtpEngineConfig {
  std::string socket_type_name;
  std::optional<Blob> routing_id;
  std::optional<Duration> heartbeat_ivl;
  std::optional<Duration> heartbeat_timeout;
  std::optional<Duration> handshake_ivl;
  TimeLimit rcvtimeo;
  TimeLimit sndtimeo;
  std::optional<std::string> plain_username;
  std::optional<std::string> plain_password;
  bool use_plain = false;
  bool use_cork = false;

  static ZmtpEngineConfig from(const SocketOptions& options);
};

/// The two values that are read as options but belong to the socket's core.
struct SocketFacts {
  SocketType socket_type;
  std::string_view last_bound_endpoint;
};

/// On failure `options` is unchanged.
Result<> apply_core_option_value(SocketOptions& options, std::int32_t option_id,
                                 std::string_view value);

Result<std::string> retrieve_core_option_value(std::int32_t option_id, const SocketOptions& options,
                                               const SocketFacts& facts);

// Each fails with `InvalidOptionValue` for `option_id`.
Result<std::int32_t> parse_int_option(std::string_view value, std::int32_t option_id);
Result<bool> parse_flag_option(std::string_view value, std::int32_t option_id);
Result<std::string> parse_string_option(std::string_view value, std::int32_t option_id);

/// The types that have an encoding as an option value.
template <class T>
concept ToBytes =
    std::same_as<T, bool> || std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t>;

template <ToBytes T>
std::string to_bytes(T value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<char>(bits), static_cast<char>(bits >> 8), static_cast<char>(bits >> 16),
          static_cast<char>(bits >> 24)};
}

}  // namespace tarnel
