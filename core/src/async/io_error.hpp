#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnel {

/// The category of an operating-system error.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  ReadOnlyFilesystem,
  InvalidInput,
  InvalidData,
  TimedOut,
  StorageFull,
  InvalidFilename,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  ResourceBusy,
  FilesystemLoop,
  DirectoryNotEmpty,
  CrossesDevices,
  FileTooLarge,
  TooManyLinks,
  ArgumentListTooLong,
  ExecutableFileBusy,
  NotSeekable,
  StaleNetworkFileHandle,
  FilesystemQuotaExceeded,
  Deadlock,
  /// Raised with a text of its own, rather than reported by the system.
  Other,
  /// Reported by the system with a code that has no kind of its own.
  Uncategorized,
};

/// The kind's name, such as "ConnectionRefused".
std::string_view name_of(IoErrorKind kind);

/// The kind in words, such as "connection refused".
std::string_view description_of(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  /// The system's error `code`, with its description and number as the message.
  static IoError from_errno(int code = errno);
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

/// The failure that `errno` describes.
inline std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::from_errno()); }

}  // namespace tarnel
