/*
 * Drives non-blocking sockets by the readiness their descriptor records. A transfer waits until
 * its direction is ready, makes one system call in `try_transfer`, and lets `settle` decide
 * whether that ends it or it must wait again. `connect` and `accept` are coroutines built on the
 * same step: when a call cannot finish, they mark the direction not ready and await it. System
 * call failures come back as `IoResult` errors.
 */
#include "async/stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "async/time.hpp"
#include "async/try.hpp"

namespace tarnel::async {
namespace {

constexpr int socket_flags = SOCK_NONBLOCK | SOCK_CLOEXEC;

IoResult<Fd> open_socket(const SocketAddress& address) {
  return Fd::adopt(::socket(address.family(), SOCK_STREAM | socket_flags, 0));
}

IoResult<> check(int status) {
  if (status != 0) return last_os_error();
  return {};
}

// Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
IoResult<> pending_error(const Fd& socket) {
  int code = 0;
  socklen_t length = sizeof code;
  TARNEL_TRY(check(::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &code, &length)));
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  return {};
}

}  // namespace

Task<IoResult<Stream>> Stream::connect(SocketAddress address) {
  auto fd = open_socket(address);
  TARNEL_CO_TRY(fd);
  Stream stream(std::move(*fd));
  while (::connect(stream.fd().get(), address.get(), address.length()) != 0) {
    if (errno == EINPROGRESS) {
      // The connect goes on in the kernel. The socket turns writable whether it succeeds or fails,
      // so SO_ERROR has to tell which.
      TARNEL_CO_TRY(stream.descriptor_.mark_not_ready(Interest::Write));
      co_await stream.descriptor_.ready(Interest::Write);
      TARNEL_CO_TRY(pending_error(stream.fd()));
      break;
    }
    if (errno != EAGAIN) co_return last_os_error();
    // A Unix-domain listener's backlog is full, and no event announces room in it.
    co_await sleep(10ms);
  }
  // The caller may hand the new stream to another worker, so it must not stay tied to this one's
  // event loop.
  stream.descriptor_.leave_event_loop();
  co_return stream;
}

Task<IoResult<>> Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = co_await write(bytes);
    TARNEL_CO_TRY(written);
    bytes.remove_prefix(*written);
  }
  co_return {};
}

IoResult<> Stream::shutdown_write() { return check(::shutdown(fd().get(), SHUT_WR)); }

IoResult<> Stream::shutdown_read() { return check(::shutdown(fd().get(), SHUT_RD)); }

bool Stream::has_unsent_bytes() const {
  int count = 0;
  return ::ioctl(fd().get(), SIOCOUTQ, &count) == 0 && count > 0;
}

bool Stream::try_transfer(std::span<char> buffer, IoResult<std::size_t>& moved) {
  const ssize_t count = ::recv(fd().get(), buffer.data(), buffer.size(), 0);
  return settle(Interest::Read, count, buffer.size(), moved);
}

bool Stream::try_transfer(std::string_view bytes, IoResult<std::size_t>& moved) {
  const ssize_t count = ::send(fd().get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return settle(Interest::Write, count, bytes.size(), moved);
}

// True ends the transfer, with `moved` holding a count or an error; false sends `Transfer::poll`
// back to check readiness.
bool Stream::settle(Interest direction, ssize_t count, std::size_t wanted,
                    IoResult<std::size_t>& moved) {
  // Zero, as at the end of the stream, leaves readiness alone, while 100 bytes received into a
  // 4096-byte buffer clear it.
  if (count >= 0) {
    moved = static_cast<std::size_t>(count);
    // A short transfer has exhausted the socket, which spares the call that would only say so. If
    // it cannot be watched, that call is made after all and reports the failure.
    if (count > 0 && *moved < wanted) std::ignore = descriptor_.mark_not_ready(direction);
    return true;
  }
  // Readiness is still set, so the interrupted call is simply made again.
  if (errno == EINTR) return false;
  const IoResult<> waiting =
      errno == EAGAIN ? descriptor_.mark_not_ready(direction) : last_os_error();
  if (!waiting) moved = std::unexpected(waiting.error());
  return !waiting;
}

IoResult<StreamListener> StreamListener::open(const SocketAddress& address) {
  auto fd = open_socket(address);
  TARNEL_TRY(fd);
  if (address.family() != AF_UNIX) TARNEL_TRY(fd->set_socket_option(SOL_SOCKET, SO_REUSEADDR, 1));
  // Linux refuses to change this option once the socket is bound, so it is set here.
  if (address.family() == AF_INET6) TARNEL_TRY(fd->set_socket_option(IPPROTO_IPV6, IPV6_V6ONLY, 0));
  return StreamListener(std::move(*fd));
}

IoResult<> StreamListener::bind(const SocketAddress& address) {
  return check(::bind(fd().get(), address.get(), address.length()));
}

IoResult<> StreamListener::listen(int backlog) { return check(::listen(fd().get(), backlog)); }

Task<IoResult<StreamListener::Accepted>> StreamListener::accept() {
  while (true) {
    co_await descriptor_.ready(Interest::Read);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* peer = reinterpret_cast<sockaddr*>(&storage);
    auto accepted = Fd::adopt(::accept4(fd().get(), peer, &length, socket_flags));
    // Success leaves the listener marked ready, so the next `accept` tries at once, until a call
    // would block.
    if (accepted) co_return Accepted{Stream(std::move(*accepted)), SocketAddress(peer, length)};
    if (accepted.error().kind != IoErrorKind::WouldBlock) TARNEL_CO_TRY(accepted);
    TARNEL_CO_TRY(descriptor_.mark_not_ready(Interest::Read));
  }
}

}  // namespace tarnel::async
