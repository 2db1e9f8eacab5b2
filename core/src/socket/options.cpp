#include "socket/options.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "log/log.hpp"
#include "log/utf8.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::options";

using Int = std::int32_t;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Int int_max = std::numeric_limits<Int>::max();

// A codec converts between an option's bytes and its field. `parse` yields the field's new value,
// and `show` the bytes to read back, or nothing for a field that has not been set.

/// An integer in [lowest, highest], stored as `Unit`. Values up to `unset` store none, which reads
/// back as `unset`.
template <class Unit, Int lowest, Int unset = lowest - 1, Int highest = int_max>
struct Number {
  static Result<std::optional<Unit>> parse(std::string_view value, Int id) {
    const auto number = parse_int_option(value, id);
    TARNEL_TRY(number);
    if (*number < lowest || *number > highest) return fail(ZmqError::InvalidOptionValue, id);
    if (*number <= unset) return std::nullopt;
    return Unit(*number);
  }

  template <class Stored>
  static std::optional<std::string> show(const std::optional<Stored>& stored) {
    if (!stored) return to_bytes(std::max(unset, lowest));
    if constexpr (std::integral<Stored>) {
      return to_bytes(static_cast<Int>(*stored));
    } else {
      const auto count = std::chrono::duration_cast<Unit>(*stored).count();
      return to_bytes(static_cast<Int>(std::min<std::int64_t>(count, int_max)));
    }
  }
};

using LimitInMs = Number<milliseconds, -1, -1>;
using IntervalInMs = Number<milliseconds, 0, 0>;
using WholeSeconds = Number<seconds, 0>;

struct ConnectionLimit : Number<std::size_t, -1, -1> {
  static Result<std::optional<std::size_t>> parse(std::string_view value, Int id) {
    const auto limit = Number::parse(value, id);
    if (limit && *limit == 0U) return fail(ZmqError::InvalidOptionValue, id);
    return limit;
  }
};

struct HighWaterMark {
  static Result<std::size_t> parse(std::string_view value, Int id) {
    const auto number = parse_int_option(value, id);
    TARNEL_TRY(number);
    return std::max(*number, 0);
  }
  static std::optional<std::string> show(std::size_t count) {
    return to_bytes(static_cast<Int>(count));
  }
};

struct ThreeWay {
  static Result<Int> parse(std::string_view value, Int id) {
    const auto number = Number<Int, -1, -2, 1>::parse(value, id);
    TARNEL_TRY(number);
    return **number;
  }
  static std::optional<std::string> show(Int number) { return to_bytes(number); }
};

struct Flag {
  static constexpr auto parse = parse_flag_option;
  static std::optional<std::string> show(std::optional<bool> flag) {
    return flag ? std::optional(to_bytes(*flag)) : std::nullopt;
  }
};

struct Text {
  static constexpr auto parse = parse_string_option;
  static std::optional<std::string> show(const std::optional<std::string>& text) { return text; }
};

struct Identity {
  static Result<Blob> parse(std::string_view value, Int id) {
    if (value.size() > max_routing_id_size) return fail(ZmqError::InvalidOptionValue, id);
    return Blob(value);
  }
  static std::optional<std::string> show(const std::optional<Blob>& identity) {
    return identity ? std::optional(std::string(identity->view())) : std::nullopt;
  }
};

struct OptionRow {
  Int id;
  std::string_view name;
  /// Null for what the core cannot set, or cannot read.
  Result<> (*set)(SocketOptions&, std::string_view value, Int id) = nullptr;
  std::optional<std::string> (*get)(const SocketOptions&, const SocketFacts&) = nullptr;
  /// Reading it is refused, as a permission, even though the core stores it.
  bool is_write_only = false;
};

template <class T>
auto& field_of(auto& options, T SocketOptions::* field) {
  return options.*field;
}

template <class T>
auto& field_of(auto& options, T PlainMechanismSocketOptions::* field) {
  return options.plain_options.*field;
}

template <auto field, class Codec>
constexpr OptionRow row(Int id, std::string_view name) {
  return {id, name,
          [](SocketOptions& options, std::string_view value, Int option_id) -> Result<> {
            auto parsed = Codec::parse(value, option_id);
            TARNEL_TRY(parsed);
            field_of(options, field) = std::move(*parsed);
            return {};
          },
          [](const SocketOptions& options, const SocketFacts&) {
            return Codec::show(field_of(options, field));
          }};
}

/// A secret: it can be set, and never read back.
constexpr OptionRow write_only(OptionRow row) {
  row.get = nullptr;
  row.is_write_only = true;
  return row;
}

std::optional<std::string> show_type(const SocketOptions& /*options*/, const SocketFacts& facts) {
  return to_bytes(Int{std::to_underlying(facts.socket_type)});
}

std::optional<std::string> show_last_endpoint(const SocketOptions& /*options*/,
                                              const SocketFacts& facts) {
  return std::string(facts.last_bound_endpoint);
}

using namespace option;
using Options = SocketOptions;
using Plain = PlainMechanismSocketOptions;

#define NAMED(id) id, #id

constexpr auto option_table = std::to_array<OptionRow>({
    row<&Options::routing_id, Identity>(NAMED(ROUTING_ID)),
    {NAMED(SUBSCRIBE)},
    {NAMED(UNSUBSCRIBE)},
    {NAMED(TYPE), nullptr, show_type},
    row<&Options::linger, LimitInMs>(NAMED(LINGER)),
    row<&Options::reconnect_ivl, Number<milliseconds, -1, 0>>(NAMED(RECONNECT_IVL)),
    row<&Options::reconnect_ivl_max, Number<milliseconds, 0>>(NAMED(RECONNECT_IVL_MAX)),
    row<&Options::sndhwm, HighWaterMark>(NAMED(SNDHWM)),
    row<&Options::rcvhwm, HighWaterMark>(NAMED(RCVHWM)),
    row<&Options::rcvtimeo, LimitInMs>(NAMED(RCVTIMEO)),
    row<&Options::sndtimeo, LimitInMs>(NAMED(SNDTIMEO)),
    {NAMED(LAST_ENDPOINT), nullptr, show_last_endpoint},
    {NAMED(ROUTER_MANDATORY)},
    row<&Options::tcp_keepalive_enabled, ThreeWay>(NAMED(TCP_KEEPALIVE)),
    row<&Options::tcp_keepalive_idle, WholeSeconds>(NAMED(TCP_KEEPALIVE_IDLE)),
    row<&Options::tcp_keepalive_count, Number<std::uint32_t, 0>>(NAMED(TCP_KEEPALIVE_CNT)),
    row<&Options::tcp_keepalive_interval, WholeSeconds>(NAMED(TCP_KEEPALIVE_INTVL)),
    row<&Options::heartbeat_ivl, IntervalInMs>(NAMED(HEARTBEAT_IVL)),
    row<&Options::heartbeat_timeout, IntervalInMs>(NAMED(HEARTBEAT_TIMEOUT)),
    row<&Options::handshake_ivl, IntervalInMs>(NAMED(HANDSHAKE_IVL)),
    {NAMED(AUTO_DELIMITER)},
    row<&Plain::server_role, Flag>(NAMED(PLAIN_SERVER)),
    row<&Plain::username, Text>(NAMED(PLAIN_USERNAME)),
    write_only(row<&Plain::password, Text>(NAMED(PLAIN_PASSWORD))),
    row<&Options::zap_domain, Text>(NAMED(ZAP_DOMAIN)),
    row<&Options::max_connections, ConnectionLimit>(NAMED(MAX_CONNECTIONS)),
    row<&Options::tcp_cork, Flag>(NAMED(TCP_CORK)),
});

#undef NAMED

Result<OptionRow> find_option(Int id) {
  const auto* const found = std::ranges::find(option_table, id, &OptionRow::id);
  if (found == option_table.end()) return fail(ZmqError::InvalidOption, id);
  return *found;
}

std::string form_of(const IOURingSocketOptions& options) {
  return DebugStruct("IOURingSocketOptions")
      .field("send_zerocopy", options.send_zerocopy)
      .field("recv_multishot", options.recv_multishot)
      .field("session_enabled", options.session_enabled)
      .finish();
}

std::string form_of(const PlainMechanismSocketOptions& options) {
  return DebugStruct("PlainMechanismSocketOptions")
      .field("enabled", options.enabled)
      .field("server_role", options.server_role)
      .field("username", options.username)
      .secret("password", options.password.has_value())
      .finish();
}

}  // namespace

Result<Int> parse_int_option(std::string_view value, Int option_id) {
  if (value.size() != sizeof(Int)) return fail(ZmqError::InvalidOptionValue, option_id);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    bits |= std::uint32_t{static_cast<std::uint8_t>(value[i])} << (8 * i);
  }
  return static_cast<Int>(bits);
}

Result<bool> parse_flag_option(std::string_view value, Int option_id) {
  const auto number = parse_int_option(value, option_id);
  TARNEL_TRY(number);
  return *number == 1;
}

Result<std::string> parse_string_option(std::string_view value, Int option_id) {
  if (!is_utf8(value)) return fail(ZmqError::InvalidOptionValue, option_id);
  return std::string(value);
}

Result<> apply_core_option_value(SocketOptions& options, Int option_id, std::string_view value) {
  TARNEL_DEBUG("Applying core socket option")
      .with("option_id", option_id)
      .with("value_len", value.size());
  const auto entry = find_option(option_id);
  TARNEL_TRY(entry);
  if (!entry->set) return fail(ZmqError::UnsupportedOption, option_id);
  TARNEL_TRY(entry->set(options, value, option_id));
  if (option_id >= PLAIN_SERVER && option_id <= PLAIN_PASSWORD)
    options.plain_options.enabled = true;
  return {};
}

Result<std::string> retrieve_core_option_value(Int option_id, const SocketOptions& options,
                                               const SocketFacts& facts) {
  const auto entry = find_option(option_id);
  TARNEL_TRY(entry);
  if (entry->is_write_only) {
    return fail(ZmqError::PermissionDenied, fmt::format("{} is write-only", entry->name));
  }
  if (!entry->get) return fail(ZmqError::UnsupportedOption, option_id);
  auto value = entry->get(options, facts);
  if (!value) return fail(ZmqError::Internal, fmt::format("Option {} not set", entry->name));
  return std::move(*value);
}

ZmtpEngineConfig ZmtpEngineConfig::from(const SocketOptions& options) {
  return {
      .socket_type_name = options.socket_type_name,
      .routing_id = options.routing_id,
      .heartbeat_ivl = options.heartbeat_ivl,
      .heartbeat_timeout = options.heartbeat_timeout,
      .handshake_ivl = options.handshake_ivl,
      .rcvtimeo = options.rcvtimeo,
      .sndtimeo = options.sndtimeo,
      .plain_username = options.plain_options.username,
      .plain_password = options.plain_options.password,
      .use_plain = options.plain_options.enabled,
      .use_cork = options.tcp_cork,
  };
}

std::string debug(const SocketOptions& options) {
  return DebugStruct("SocketOptions")
      .field("rcvhwm", options.rcvhwm)
      .field("sndhwm", options.sndhwm)
      .field("rcvtimeo", options.rcvtimeo)
      .field("sndtimeo", options.sndtimeo)
      .field("linger", options.linger)
      .field("reconnect_ivl", options.reconnect_ivl)
      .field("reconnect_ivl_max", options.reconnect_ivl_max)
      .field("backlog", options.backlog)
      .field("routing_id", options.routing_id)
      .field("socket_type_name", options.socket_type_name)
      .field("tcp_keepalive_enabled", options.tcp_keepalive_enabled)
      .field("tcp_keepalive_idle", options.tcp_keepalive_idle)
      .field("tcp_keepalive_count", options.tcp_keepalive_count)
      .field("tcp_keepalive_interval", options.tcp_keepalive_interval)
      .field("tcp_nodelay", options.tcp_nodelay)
      .field("max_connections", options.max_connections)
      .field("heartbeat_ivl", options.heartbeat_ivl)
      .field("heartbeat_timeout", options.heartbeat_timeout)
      .field("handshake_ivl", options.handshake_ivl)
      .field("router_mandatory", options.router_mandatory)
      .field("tcp_cork", options.tcp_cork)
      .verbatim("io_uring", form_of(options.io_uring))
      .field("zap_domain", options.zap_domain)
      .verbatim("plain_options", form_of(options.plain_options))
      .finish();
}

}  // namespace tarnel
