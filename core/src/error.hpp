#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "async/io_error.hpp"
#include "async/try.hpp"
#include "log/debug.hpp"

namespace tarnel {

/// The one error type of the library. {fmt} prints its display text.
class ZmqError {
 public:
  enum Code : std::uint8_t {
    IoError,
    InvalidArgument,
    Timeout,
    AddrInUse,
    AddrNotAvailable,
    ConnectionRefused,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionClosed,
    PermissionDenied,
    InvalidEndpoint,
    EndpointResolutionFailed,
    DnsResolutionFailed,
    InvalidOption,
    InvalidOptionValue,
    InvalidSocketType,
    InvalidState,
    ProtocolViolation,
    InvalidMessage,
    SecurityError,
    InvalidCurveKey,
    AuthenticationFailure,
    EncryptionError,
    ResourceLimitReached,
    UnsupportedTransport,
    UnsupportedOption,
    UnsupportedFeature,
    Internal,
  };

  explicit ZmqError(Code code) : code_(code) {}
  ZmqError(Code code, std::string_view text) : code_(code), text_(text) {}
  ZmqError(Code code, std::int32_t option) : code_(code), option_(option) {}

  /// Always an `IoError`.
  static ZmqError from(const tarnel::IoError& error);

  /// The code that matches the error's kind, naming `endpoint`; an `IoError` if there is none.
  static ZmqError from_io_endpoint(const tarnel::IoError& error, std::string_view endpoint);

  Code code() const { return code_; }

  /// True if the code is any of `codes`.
  bool is(std::same_as<Code> auto... codes) const { return ((code_ == codes) || ...); }

  /// The text that the error carries; for an `IoError`, the system's message.
  const std::string& text() const { return text_; }

  /// The id that the three option errors carry.
  std::int32_t option() const { return option_; }

  /// The category of an `IoError`.
  IoErrorKind kind() const { return kind_; }

  bool operator==(const ZmqError&) const = default;

 private:
  Code code_;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::int32_t option_ = 0;
  std::string text_;
};

/// The display text, such as "Address already in use: tcp://127.0.0.1:5555".
std::string to_string(const ZmqError& error);
std::string debug(const ZmqError& error);

template <class T = void>
using Result = std::expected<T, ZmqError>;

/// A failed `Result` of any type, from the arguments of a `ZmqError` constructor.
template <class... Args>
std::unexpected<ZmqError> fail(Args&&... args) {
  return std::unexpected(ZmqError(std::forward<Args>(args)...));
}

}  // namespace tarnel

template <>
struct fmt::formatter<tarnel::ZmqError>
    : tarnel::TextFormatter<tarnel::ZmqError, tarnel::to_string> {};
