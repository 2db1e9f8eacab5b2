#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "message.hpp"

namespace tarnel {

/// The metadata of a READY command.
struct ZmtpReady {
  using Properties = std::map<std::string, std::string, std::less<>>;

  /// Properties received from a peer. They stay encoded, so that millions of tiny ones cost no
  /// more memory than their bytes.
  class Received {
   public:
    /// Of a name that occurs twice, the last value holds.
    std::optional<std::string_view> find(std::string_view name) const;

   private:
    friend struct ZmtpReady;
    std::string encoded_;
  };

  static Result<Received> parse_properties(std::string_view bytes);

  /// Leaves out, with a warning, a property whose name does not fit its length byte.
  static void encode_properties(const Properties& properties, std::string& dst);

  static Msg create_msg(const Properties& properties);
};

struct ZmtpCommand {
  enum Kind : std::uint8_t { Ping, Pong, Ready, Error, Unknown };

  Kind kind;
  std::string payload{};  ///< The context of a `Ping` or `Pong`; the whole body of an `Unknown`.
  ZmtpReady::Received properties{};

  /// Nothing for a frame that is not a whole command, or a READY that does not parse.
  static std::optional<ZmtpCommand> parse(const Msg& msg);

  static Msg create_ping(std::uint16_t ttl, std::string_view context);
  static Msg create_pong(std::string_view context);
};

}  // namespace tarnel
