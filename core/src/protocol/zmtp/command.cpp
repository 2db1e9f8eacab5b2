#include "protocol/zmtp/command.hpp"

#include <limits>

#include "log/log.hpp"
#include "log/utf8.hpp"
#include "protocol/zmtp/wire.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::protocol::zmtp::command";

std::string start_body(std::string_view name) {
  std::string body;
  wire::put_field<std::uint8_t>(body, name);
  return body;
}

std::optional<ZmtpCommand> parse_ready(std::string_view data) {
  auto properties = ZmtpReady::parse_properties(data);
  if (properties)
    return ZmtpCommand{.kind = ZmtpCommand::Ready, .properties = std::move(*properties)};
  TARNEL_ERROR("Failed to parse READY properties: {}", properties.error());
  return std::nullopt;
}

struct Property {
  std::string_view name;
  std::string_view value;
};

Result<Property> take_property(std::string_view& bytes) {
  const auto name = wire::take_field<std::uint8_t>(bytes);
  if (!name) return fail(ZmqError::ProtocolViolation, "Invalid metadata name length");
  if (!is_utf8(*name)) return fail(ZmqError::ProtocolViolation, "Metadata name not valid UTF-8");
  const auto value = wire::take_field<std::uint32_t>(bytes);
  if (!value) return fail(ZmqError::ProtocolViolation, "Invalid metadata value length");
  return Property{*name, *value};
}

}  // namespace

std::optional<std::string_view> ZmtpReady::Received::find(std::string_view name) const {
  std::optional<std::string_view> value;
  for (std::string_view rest = encoded_; !rest.empty();) {
    const Property property = *take_property(rest);
    if (property.name == name) value = property.value;
  }
  return value;
}

Result<ZmtpReady::Received> ZmtpReady::parse_properties(std::string_view bytes) {
  for (std::string_view rest = bytes; !rest.empty();) TARNEL_TRY(take_property(rest));
  Received properties;
  properties.encoded_ = bytes;
  return properties;
}

void ZmtpReady::encode_properties(const Properties& properties, std::string& dst) {
  for (const auto& [name, value] : properties) {
    if (name.size() > std::numeric_limits<std::uint8_t>::max()) {
      TARNEL_WARN("Skipping ZMTP metadata property with name longer than 255 bytes: {}", name);
      continue;
    }
    wire::put_field<std::uint8_t>(dst, name);
    wire::put_field<std::uint32_t>(dst, value);
  }
}

Msg ZmtpReady::create_msg(const Properties& properties) {
  std::string body = start_body("READY");
  encode_properties(properties, body);
  return Msg::copy_of(body, MsgFlags::COMMAND);
}

std::optional<ZmtpCommand> ZmtpCommand::parse(const Msg& msg) {
  if (!msg.is_command() || msg.is_more() || !msg.data()) return std::nullopt;
  std::string_view data = msg.view();
  const auto name = wire::take_field<std::uint8_t>(data);
  if (name == "PING" && wire::take_number<std::uint16_t>(data)) {
    return ZmtpCommand{Ping, std::string(data)};
  }
  if (name == "PONG") return ZmtpCommand{Pong, std::string(data)};
  if (name == "READY") return parse_ready(data);
  if (name == "ERROR") return ZmtpCommand{Error};
  return ZmtpCommand{Unknown, std::string(msg.view())};
}

Msg ZmtpCommand::create_ping(std::uint16_t ttl, std::string_view context) {
  std::string body = start_body("PING");
  wire::put_number(body, ttl);
  return Msg::copy_of(body.append(context), MsgFlags::COMMAND);
}

Msg ZmtpCommand::create_pong(std::string_view context) {
  return Msg::copy_of(start_body("PONG").append(context), MsgFlags::COMMAND);
}

}  // namespace tarnel
