#include "async/io_error.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tarnel {
namespace {

struct KindInfo {
  IoErrorKind kind;
  int code;
  std::string_view name;
  std::string_view description;
};

using enum IoErrorKind;

constexpr int no_code = -1;

constexpr auto kinds = std::to_array<KindInfo>({
    {NotFound, ENOENT, "NotFound", "entity not found"},
    {PermissionDenied, EACCES, "PermissionDenied", "permission denied"},
    {PermissionDenied, EPERM, "PermissionDenied", "permission denied"},
    {ConnectionRefused, ECONNREFUSED, "ConnectionRefused", "connection refused"},
    {ConnectionReset, ECONNRESET, "ConnectionReset", "connection reset"},
    {HostUnreachable, EHOSTUNREACH, "HostUnreachable", "host unreachable"},
    {NetworkUnreachable, ENETUNREACH, "NetworkUnreachable", "network unreachable"},
    {ConnectionAborted, ECONNABORTED, "ConnectionAborted", "connection aborted"},
    {NotConnected, ENOTCONN, "NotConnected", "not connected"},
    {AddrInUse, EADDRINUSE, "AddrInUse", "address in use"},
    {AddrNotAvailable, EADDRNOTAVAIL, "AddrNotAvailable", "address not available"},
    {NetworkDown, ENETDOWN, "NetworkDown", "network down"},
    {BrokenPipe, EPIPE, "BrokenPipe", "broken pipe"},
    {AlreadyExists, EEXIST, "AlreadyExists", "entity already exists"},
    {WouldBlock, EAGAIN, "WouldBlock", "operation would block"},
    {NotADirectory, ENOTDIR, "NotADirectory", "not a directory"},
    {IsADirectory, EISDIR, "IsADirectory", "is a directory"},
    {ReadOnlyFilesystem, EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {InvalidInput, EINVAL, "InvalidInput", "invalid input parameter"},
    {InvalidData, no_code, "InvalidData", "invalid data"},
    {TimedOut, ETIMEDOUT, "TimedOut", "timed out"},
    {StorageFull, ENOSPC, "StorageFull", "no storage space"},
    {InvalidFilename, ENAMETOOLONG, "InvalidFilename", "invalid filename"},
    {Interrupted, EINTR, "Interrupted", "operation interrupted"},
    {Unsupported, ENOSYS, "Unsupported", "unsupported"},
    {UnexpectedEof, no_code, "UnexpectedEof", "unexpected end of file"},
    {OutOfMemory, ENOMEM, "OutOfMemory", "out of memory"},
    {ResourceBusy, EBUSY, "ResourceBusy", "resource busy"},
    {FilesystemLoop, ELOOP, "FilesystemLoop",
     "filesystem loop or indirection limit (e.g. symlink loop)"},
    {DirectoryNotEmpty, ENOTEMPTY, "DirectoryNotEmpty", "directory not empty"},
    {CrossesDevices, EXDEV, "CrossesDevices", "cross-device link or rename"},
    {FileTooLarge, EFBIG, "FileTooLarge", "file too large"},
    {TooManyLinks, EMLINK, "TooManyLinks", "too many links"},
    {ArgumentListTooLong, E2BIG, "ArgumentListTooLong", "argument list too long"},
    {ExecutableFileBusy, ETXTBSY, "ExecutableFileBusy", "executable file busy"},
    {NotSeekable, ESPIPE, "NotSeekable", "seek on unseekable file"},
    {StaleNetworkFileHandle, ESTALE, "StaleNetworkFileHandle", "stale network file handle"},
    {FilesystemQuotaExceeded, EDQUOT, "FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {Deadlock, EDEADLK, "Deadlock", "deadlock"},
    {Other, no_code, "Other", "other error"},
    {Uncategorized, no_code, "Uncategorized", "uncategorized error"},
});

const KindInfo& info_of(IoErrorKind kind) {
  return *std::ranges::find(kinds, kind, &KindInfo::kind);
}

}  // namespace

std::string_view name_of(IoErrorKind kind) { return info_of(kind).name; }

std::string_view description_of(IoErrorKind kind) { return info_of(kind).description; }

IoError IoError::from_errno(int code) {
  const auto* const known = std::ranges::find(kinds, code, &KindInfo::code);
  return {known == kinds.end() ? Uncategorized : known->kind,
          std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

}  // namespace tarnel
