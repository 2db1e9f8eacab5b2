#include "error.hpp"

#include <array>

namespace tarnel {
namespace {

enum class Payload : std::uint8_t { None, Text, Option, Io };

struct Variant {
  std::string_view name;
  Payload payload;
  std::string_view display;
};

using enum Payload;

/// Indexed by `ZmqError::Code`.
constexpr std::array<Variant, ZmqError::Internal + 1> variants{{
    {"IoError", Io, "I/O error: {} - {}"},
    {"InvalidArgument", Text, "Invalid argument provided: {}"},
    {"Timeout", None, "Operation timed out"},
    {"AddrInUse", Text, "Address already in use: {}"},
    {"AddrNotAvailable", Text, "Address not available: {}"},
    {"ConnectionRefused", Text, "Connection refused by peer: {}"},
    {"HostUnreachable", Text, "Host is unreachable: {}"},
    {"NetworkUnreachable", Text, "Network is unreachable: {}"},
    {"ConnectionClosed", None, "Connection closed by peer or transport"},
    {"PermissionDenied", Text, "Permission denied for endpoint: {}"},
    {"InvalidEndpoint", Text, "Invalid endpoint format: {}"},
    {"EndpointResolutionFailed", Text, "Endpoint resolution failed: {}"},
    {"DnsResolutionFailed", Text, "DNS resolution failed: {}"},
    {"InvalidOption", Option, "Invalid socket option ID: {}"},
    {"InvalidOptionValue", Option, "Invalid value provided for option ID {}"},
    {"InvalidSocketType", Text, "Operation is invalid for the socket type ({})"},
    {"InvalidState", Text, "Operation is invalid for the current socket state: {}"},
    {"ProtocolViolation", Text, "ZMTP protocol violation: {}"},
    {"InvalidMessage", Text, "Invalid message format for operation: {}"},
    {"SecurityError", Text, "Security error: {}"},
    {"InvalidCurveKey", None, "Invalid Curve25519 key provided"},
    {"AuthenticationFailure", Text, "Authentication failed: {}"},
    {"EncryptionError", Text, "Encryption/Decryption error: {}"},
    {"ResourceLimitReached", None, "Resource limit reached (e.g., HWM)"},
    {"UnsupportedTransport", Text, "Transport scheme not supported or enabled: {}"},
    {"UnsupportedOption", Option, "Socket option not supported: {}"},
    {"UnsupportedFeature", Text, "Feature not supported or enabled: {}"},
    {"Internal", Text, "Internal library error: {}"},
}};

}  // namespace

ZmqError ZmqError::from(const tarnel::IoError& error) {
  ZmqError converted(IoError, error.message);
  converted.kind_ = error.kind;
  return converted;
}

ZmqError ZmqError::from_io_endpoint(const tarnel::IoError& error, std::string_view endpoint) {
  switch (error.kind) {
    case IoErrorKind::PermissionDenied:
      return {PermissionDenied, endpoint};
    case IoErrorKind::ConnectionRefused:
      return {ConnectionRefused, endpoint};
    case IoErrorKind::AddrInUse:
      return {AddrInUse, endpoint};
    case IoErrorKind::AddrNotAvailable:
      return {AddrNotAvailable, endpoint};
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::BrokenPipe:
      return ZmqError(ConnectionClosed);
    case IoErrorKind::TimedOut:
      return ZmqError(Timeout);
    default:
      return from(error);
  }
}

std::string to_string(const ZmqError& error) {
  const Variant& variant = variants[error.code()];
  const auto display = fmt::runtime(variant.display);
  if (variant.payload == Io)
    return fmt::format(display, description_of(error.kind()), error.text());
  if (variant.payload == Option) return fmt::format(display, error.option());
  return fmt::format(display, error.text());
}

std::string debug(const ZmqError& error) {
  const Variant& variant = variants[error.code()];
  switch (variant.payload) {
    case Text:
      return fmt::format("{}({})", variant.name, debug(error.text()));
    case Option:
      return fmt::format("{}({})", variant.name, error.option());
    case Io:
      return DebugStruct(variant.name)
          .verbatim("kind", name_of(error.kind()))
          .field("message", error.text())
          .finish();
    case None:
      break;
  }
  return std::string(variant.name);
}

}  // namespace tarnel
