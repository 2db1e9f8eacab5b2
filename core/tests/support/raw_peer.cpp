/*
 * Builds ZMTP greetings, frames and commands as strings and moves them over sockets that close
 * themselves. The builders stack: counted prefixes a length, frame adds flags, and the commands
 * and messages are made of frames. Address turns a URI into an open socket, which a Descriptor
 * then owns. A Peer must finish its handshake before recv, because the greeting has no frame
 * header.
 */
#include "support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace raw {
namespace {

using namespace std::string_literals;

// Limits each single blocking call, not a whole read or write. When it runs out the call fails,
// and checked turns that into an exception.
constexpr timeval patience{60, 0};

template <class T>
T checked(T result, const char* what) {
  // Reads errno, so the failed call must be the last one made before checked.
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

template <class T>
void set_option(int fd, int level, int name, const T& value) {
  checked(::setsockopt(fd, level, name, &value, sizeof value), "setsockopt");
}

// Most significant byte first: 300 in two bytes is shifted by 8, then by 0, and gives 01 2C.
std::string big_endian(std::uint64_t number, int size) {
  std::string bytes;
  while (size-- > 0) bytes.push_back(static_cast<char>(number >> (8 * size)));
  return bytes;
}

std::string counted(std::string_view text, int length_size = 1) {
  return big_endian(text.size(), length_size).append(text);
}

class Address {
 public:
  explicit Address(const std::string& uri) : is_tcp_(uri.starts_with("tcp://")) {
    const std::string rest = uri.substr(6);
    if (is_tcp_) {
      const std::size_t colon = rest.rfind(':');
      tcp_.sin_family = AF_INET;
      tcp_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(rest.substr(colon + 1))));
      ::inet_pton(AF_INET, rest.substr(0, colon).c_str(), &tcp_.sin_addr);
    } else {
      local_.sun_family = AF_UNIX;
      rest.copy(local_.sun_path, sizeof local_.sun_path - 1);
    }
  }

  int open() const {
    const int fd = checked(::socket(get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    if (is_tcp_) set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    // On Linux, sockets that all have this option can share a bound port while none of them
    // listens. That lets a Peer with a source address bind the port a ReservedPort still holds.
    if (is_tcp_) set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    return fd;
  }

  void bind(int fd) const { checked(::bind(fd, get(), size()), "bind"); }
  void connect(int fd) const { checked(::connect(fd, get(), size()), "connect"); }

 private:
  const sockaddr* get() const {
    return is_tcp_ ? reinterpret_cast<const sockaddr*>(&tcp_)
                   : reinterpret_cast<const sockaddr*>(&local_);
  }
  socklen_t size() const { return is_tcp_ ? sizeof tcp_ : sizeof local_; }

  bool is_tcp_;
  sockaddr_in tcp_{};
  sockaddr_un local_{};
};

}  // namespace

std::string greeting(std::string_view mechanism, bool as_server) {
  // The s suffix keeps the zero bytes. Ten bytes of signature and two of version put the mechanism
  // at byte 12; its field of 20 ends where byte 32 holds the server flag.
  std::string bytes = "\xFF\0\0\0\0\0\0\0\0\x7F\x03\x00"s.append(mechanism);
  bytes.resize(64, '\0');
  bytes[32] = as_server ? '\x01' : '\x00';
  return bytes;
}

std::string frame(std::string_view body, int flags) {
  // A body of 255 bytes still gets a one-byte length; from 256 on, flag 0x02 announces eight
  // bytes.
  if (body.size() < 256) return big_endian(flags, 1) + counted(body);
  return big_endian(flags | 0x02, 1) + counted(body, 8);
}

std::string command(std::string_view body) { return frame(body, 0x04); }

std::string message(const Message& frames) {
  std::string bytes;
  // The last frame is found by its address, so an equal body earlier on still gets the more flag:
  // {"", "a"} becomes 01 00 00 01 61.
  for (const std::string& body : frames)
    bytes += frame(body, &body == &frames.back() ? 0x00 : 0x01);
  return bytes;
}

std::string ready(std::string_view socket_type, std::string_view identity) {
  // Names carry a one-byte length, written into the literals, and values a four-byte one.
  std::string body = "\x05READY\x0BSocket-Type" + counted(socket_type, 4);
  if (!identity.empty()) body += "\x08Identity" + counted(identity, 4);
  return command(body);
}

std::string hello(std::string_view username, std::string_view password) {
  return command("\x05HELLO" + counted(username) + counted(password));
}

Descriptor::Descriptor(int fd) : fd_(fd) {
  set_option(fd, SOL_SOCKET, SO_RCVTIMEO, patience);
  set_option(fd, SOL_SOCKET, SO_SNDTIMEO, patience);
}

void Descriptor::close() {
  // Leaves -1 behind, so a second close, or the destructor, cannot close a number the system has
  // since reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string Descriptor::local_uri() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  checked(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
  return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

bool Descriptor::is_readable() const {
  // A timeout of zero never waits. An ended connection counts as readable too.
  pollfd request{fd_, POLLIN, 0};
  return checked(::poll(&request, 1, 0), "poll") > 0;
}

Peer Peer::connect(const std::string& uri, const std::string& from) {
  Peer peer(Address(uri).open());
  if (!from.empty()) Address(from).bind(peer.fd());
  peer.connect_to(uri);
  return peer;
}

void Peer::connect_to(const std::string& uri) const { Address(uri).connect(fd()); }

Peer Peer::join(const std::string& uri, std::string_view type, std::string_view identity) {
  Peer peer = connect(uri);
  peer.handshake(type, identity);
  return peer;
}

void Peer::handshake(std::string_view type, std::string_view identity) {
  write(greeting() + ready(type, identity));
  read(64);
  if (!read_frame().body.starts_with("\x05READY")) throw std::runtime_error("expected READY");
}

bool Peer::try_write(std::string_view bytes) const {
  while (!bytes.empty()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL gives EPIPE where SIGPIPE
    // would end the process.
    const ssize_t count = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
    bytes.remove_prefix(checked(count, "send"));
  }
  return true;
}

void Peer::write(std::string_view bytes) const {
  if (!try_write(bytes)) throw std::runtime_error("closed during a write");
}

std::string Peer::read(std::size_t count) const {
  std::string bytes(count, '\0');
  for (std::size_t filled = 0; filled < count;) {
    const ssize_t got = checked(::recv(fd(), &bytes[filled], count - filled, 0), "recv");
    if (got == 0) throw std::runtime_error("closed during a read");
    filled += got;
  }
  return bytes;
}

Peer::Frame Peer::read_frame() const {
  const int flags = static_cast<unsigned char>(read(1)[0]);
  std::size_t size = 0;
  for (const char byte : read((flags & 0x02) != 0 ? 8 : 1)) {
    // The cast keeps bytes from 0x80 up from sign-extending over the size built so far.
    size = size << 8 | static_cast<unsigned char>(byte);
  }
  return {flags, read(size)};
}

Message Peer::recv() const {
  Message frames;
  while (true) {
    Frame next = read_frame();
    if ((next.flags & 0x04) != 0) throw std::runtime_error("expected data, got a command");
    frames.push_back(std::move(next.body));
    if ((next.flags & 0x01) == 0) return frames;
  }
}

std::string Peer::read_to_end() const {
  std::string bytes;
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t got = ::recv(fd(), chunk.data(), chunk.size(), 0);
    // A reset counts as an end too, so the result is looked at before checked can throw.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return bytes;
    bytes.append(chunk.data(), checked(got, "recv"));
  }
}

void Peer::reset() {
  // On TCP, a linger time of zero makes close drop unsent data and send a reset.
  set_option(fd(), SOL_SOCKET, SO_LINGER, linger{1, 0});
  close();
}

Listener::Listener(const std::string& uri) : Descriptor(Address(uri).open()), uri_(uri) {
  Address(uri).bind(fd());
  checked(::listen(fd(), SOMAXCONN), "listen");
  // Port 0 is replaced by the port the system chose.
  if (uri.starts_with("tcp://")) uri_ = local_uri();
}

Peer Listener::accept() const {
  return Peer(checked(::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC), "accept"));
}

Peer Listener::admit(std::string_view type, std::string_view identity) const {
  Peer peer = accept();
  peer.handshake(type, identity);
  return peer;
}

ReservedPort::ReservedPort() : Descriptor(Address("tcp://127.0.0.1:0").open()) {
  Address("tcp://127.0.0.1:0").bind(fd());
}

}  // namespace raw
