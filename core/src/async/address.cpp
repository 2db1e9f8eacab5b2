/*
 * Converts between text, open sockets and socket addresses. Text with a host and a port is split
 * and checked first; resolve then tries the host as a numeric address and turns to a real lookup
 * only if that fails. Failures come back as IoResult values, from the system's error, the
 * resolver's message or the checks made here.
 */
#include "async/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "async/blocking.hpp"
#include "async/try.hpp"

namespace tarnel::async {
namespace {

std::unexpected<IoError> invalid_input(std::string message) {
  return std::unexpected(IoError{IoErrorKind::InvalidInput, std::move(message)});
}

std::unexpected<IoError> lookup_failure(const std::string& reason) {
  return std::unexpected(
      IoError{IoErrorKind::Other, "failed to lookup address information: " + reason});
}

// The whole text must be a number that fits 16 bits: "65535" passes, while "65536", "+80", "80x"
// and an empty text do not.
bool is_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), port);
  return error == std::errc() && end == text.end();
}

IoResult<SocketAddress> query(const Fd& socket, decltype(::getsockname) get_name) {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size of the address.
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (get_name(socket.get(), address, &length) != 0) return last_os_error();
  return SocketAddress(address, length);
}

IoResult<std::vector<SocketAddress>> look_up(const HostAndPort& name, int flags) {
  addrinfo hints{};
  // The port is already known to be a number, so no service name is looked up.
  hints.ai_flags = flags | AI_NUMERICSERV;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  const int status = ::getaddrinfo(name.host.c_str(), name.port.c_str(), &hints, &first);
  // With this status the reason is in errno, so it has to be read before another call changes it.
  if (status == EAI_SYSTEM) return last_os_error();
  if (status != 0) return lookup_failure(::gai_strerror(status));

  // Frees the list on every way out, even if adding to the vector throws. The addresses are
  // copied, so they outlive it.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(first, ::freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = first; entry != nullptr; entry = entry->ai_next) {
    addresses.emplace_back(entry->ai_addr, entry->ai_addrlen);
  }
  return addresses;
}

}  // namespace

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) : length_(length) {
  std::memcpy(&storage_, address, length);
}

IoResult<SocketAddress> SocketAddress::of_path(std::string_view path) {
  sockaddr_un address{};
  if (path.empty() || path.contains('\0')) return invalid_input("invalid socket path");
  // An equal size is refused too, as the last byte is kept for the ending zero: a field of 108
  // bytes takes a path of up to 107.
  if (path.size() >= sizeof address.sun_path) return invalid_input("socket path is too long");
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  return SocketAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

IoResult<SocketAddress> SocketAddress::local_of(const Fd& socket) {
  return query(socket, ::getsockname);
}

IoResult<SocketAddress> SocketAddress::peer_of(const Fd& socket) {
  return query(socket, ::getpeername);
}

std::string SocketAddress::to_string() const {
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (family() == AF_INET) {
    sockaddr_in address{};
    std::memcpy(&address, &storage_, sizeof address);
    ::inet_ntop(AF_INET, &address.sin_addr, host.data(), host.size());
    return host.data() + (":" + std::to_string(ntohs(address.sin_port)));
  }
  sockaddr_in6 address{};
  std::memcpy(&address, &storage_, sizeof address);
  ::inet_ntop(AF_INET6, &address.sin6_addr, host.data(), host.size());
  std::string text = std::string("[") + host.data();
  // The scope goes inside the brackets, as in "[fe80::1%2]:80".
  if (address.sin6_scope_id != 0) text.append("%").append(std::to_string(address.sin6_scope_id));
  return text + "]:" + std::to_string(ntohs(address.sin6_port));
}

IoResult<HostAndPort> split_host_and_port(std::string_view text) {
  // The last colon, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid_input("invalid socket address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!is_port(port)) return invalid_input("invalid port value");

  const bool is_bracketed = host.starts_with('[') && host.ends_with(']');
  if (is_bracketed) host = host.substr(1, host.size() - 2);
  // A colon in the host and brackets around it must come together: "::1:80" is refused for want of
  // brackets, and "[localhost]:80" for having them.
  if (host.empty() || host == "*" || host.contains('\0') || host.contains(':') != is_bracketed) {
    return invalid_input("invalid host name");
  }
  return HostAndPort{std::string(host), std::string(port)};
}

Task<IoResult<std::vector<SocketAddress>>> resolve(std::string text) {
  auto name = split_host_and_port(text);
  TARNEL_CO_TRY(name);
  // A numeric host needs no name server, so this is done in place. Its error is dropped, since the
  // text may still be a name.
  if (auto literal = look_up(*name, AI_NUMERICHOST)) co_return literal;

  // A real lookup can block for long, so it must not hold up the worker. The job has its own copy
  // of the name.
  auto lookup = run_blocking([name = *name] { return look_up(name, 0); });
  auto addresses = co_await lookup;
  // The outer result tells whether the job finished; the inner one, returned below, is the
  // lookup's own.
  if (!addresses) co_return lookup_failure("the resolver did not finish");
  co_return std::move(*addresses);
}

}  // namespace tarnel::async
