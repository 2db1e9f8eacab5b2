#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "async/descriptor.hpp"
#include "async/io_error.hpp"
#include "async/task.hpp"

namespace tarnel::async {

/// An IPv4, IPv6 or Unix-domain socket address.
class SocketAddress {
 public:
  SocketAddress(const sockaddr* address, socklen_t length);

  /// Fails for a path that is empty, holds a NUL or does not fit a socket address.
  static IoResult<SocketAddress> of_path(std::string_view path);
  static IoResult<SocketAddress> local_of(const Fd& socket);
  static IoResult<SocketAddress> peer_of(const Fd& socket);

  int family() const { return storage_.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }

  /// An IP address with its port: "127.0.0.1:5555" or "[::1]:5555".
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_;
};

struct HostAndPort {
  std::string host;
  std::string port;
};

/// Splits "host:port" or "[IPv6]:port", refusing whatever a resolver could take for a different
/// address: a wildcard or empty host, a NUL, a missing, non-numeric or too large port.
IoResult<HostAndPort> split_host_and_port(std::string_view text);

/// The addresses of "host:port" in the resolver's order. Only a host name, not a literal address,
/// goes to the blocking pool.
Task<IoResult<std::vector<SocketAddress>>> resolve(std::string text);

}  // namespace tarnel::async
