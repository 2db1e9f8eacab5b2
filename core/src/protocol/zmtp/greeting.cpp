#include "protocol/zmtp/greeting.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "log/utf8.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::protocol::zmtp::greeting";

constexpr std::size_t signature_end_at = 9;
constexpr std::size_t major_at = 10;
constexpr std::size_t minor_at = 11;
constexpr std::size_t mechanism_at = 12;
constexpr std::size_t as_server_at = 32;
constexpr std::size_t padding_at = 33;

constexpr std::uint8_t major_version = 3;

std::uint8_t byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

Result<> validate(std::string_view bytes) {
  if (byte_at(bytes, 0) != 0xFF) {
    TARNEL_ERROR("Greeting does not start with 0xFF (got {:#04x})", byte_at(bytes, 0));
    return fail(ZmqError::ProtocolViolation, "Greeting does not start with 0xFF");
  }
  if (const auto index = bytes.find_first_not_of('\0', padding_at);
      index != std::string_view::npos) {
    TARNEL_ERROR("Invalid ZMTP greeting: non-zero padding byte at index {}: {:#04x}", index,
                 byte_at(bytes, index));
    return fail(ZmqError::ProtocolViolation, "Non-zero byte in greeting padding");
  }
  if (byte_at(bytes, major_at) != major_version) {
    return fail(ZmqError::ProtocolViolation,
                fmt::format("Unsupported ZMTP major version {}.{}", byte_at(bytes, major_at),
                            byte_at(bytes, minor_at)));
  }
  if (byte_at(bytes, as_server_at) > 1) {
    return fail(ZmqError::ProtocolViolation, "Invalid as-server flag");
  }
  return {};
}

}  // namespace

std::optional<std::string_view> mechanism_name(const MechanismField& field) {
  const std::string_view padded(field.data(), field.size());
  if (!is_utf8(padded)) return std::nullopt;
  return padded.substr(0, padded.find_last_not_of('\0') + 1);
}

void ZmtpGreeting::encode(const MechanismField& mechanism, bool as_server, ByteBuffer& dst) {
  std::array<char, size> bytes{};
  bytes[0] = '\xFF';
  bytes[signature_end_at] = '\x7F';
  bytes[major_at] = major_version;
  std::ranges::copy(mechanism, &bytes[mechanism_at]);
  bytes[as_server_at] = as_server ? 1 : 0;
  dst.append({bytes.data(), bytes.size()});
}

Result<std::optional<ZmtpGreeting>> ZmtpGreeting::decode(ByteBuffer& src) {
  if (src.size() < size) return std::nullopt;
  const Bytes consumed = src.split_to(size);
  const std::string_view bytes = consumed.view();
  TARNEL_TRY(validate(bytes));

  ZmtpGreeting greeting{.version = {byte_at(bytes, major_at), byte_at(bytes, minor_at)},
                        .mechanism = {},
                        .as_server = bytes[as_server_at] == 1};
  bytes.copy(greeting.mechanism.data(), greeting.mechanism.size(), mechanism_at);
  TARNEL_DEBUG("Parsed ZMTP Greeting")
      .with("version", fmt::format("({}, {})", greeting.version.first, greeting.version.second))
      .with("mechanism_name", mechanism_name(greeting.mechanism).value_or(""))
      .with("as_server", greeting.as_server);
  return greeting;
}

}  // namespace tarnel
