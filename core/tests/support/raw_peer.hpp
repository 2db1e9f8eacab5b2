#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A peer made of blocking sockets and literal bytes. It shares no code with the library, so the two
// cannot agree on a mistake. Whatever goes wrong, or takes too long, throws.

namespace raw {

using Message = std::vector<std::string>;

std::string greeting(std::string_view mechanism = "NULL", bool as_server = false);
std::string frame(std::string_view body, int flags = 0);
std::string command(std::string_view body);
std::string message(const Message& frames);
std::string ready(std::string_view socket_type, std::string_view identity = "");
std::string hello(std::string_view username, std::string_view password);

class Descriptor {
 public:
  explicit Descriptor(int fd);
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() { close(); }

  int fd() const { return fd_; }
  void close();

  /// For IPv4 sockets.
  std::string local_uri() const;

  /// Whether there is something to read, or to accept, right now.
  bool is_readable() const;

 private:
  int fd_;
};

class Peer : public Descriptor {
 public:
  struct Frame {
    int flags;
    std::string body;
  };

  using Descriptor::Descriptor;

  /// `uri` is "tcp://" with an IPv4 address, or "ipc://". So is `from`, the address to come from.
  static Peer connect(const std::string& uri, const std::string& from = "");

  void connect_to(const std::string& uri) const;

  /// Connects and completes a NULL handshake.
  static Peer join(const std::string& uri, std::string_view type, std::string_view identity = "");

  /// The same on either side of a stream.
  void handshake(std::string_view type, std::string_view identity = "");

  void write(std::string_view bytes) const;

  /// False if the other side has closed.
  bool try_write(std::string_view bytes) const;
  void send(const Message& frames) const { write(message(frames)); }

  std::string read(std::size_t count) const;
  Frame read_frame() const;
  Message recv() const;

  /// Everything up to the other side's close.
  std::string read_to_end() const;

  /// Closes with a reset.
  void reset();
};

class Listener : public Descriptor {
 public:
  explicit Listener(const std::string& uri = "tcp://127.0.0.1:0");

  const std::string& uri() const { return uri_; }
  Peer accept() const;

  /// Accepts and completes a NULL handshake.
  Peer admit(std::string_view type, std::string_view identity = "") const;

 private:
  std::string uri_;
};

/// A TCP port that refuses connections, and that nobody else is given, until it is bound.
class ReservedPort : public Descriptor {
 public:
  ReservedPort();
  std::string uri() const { return local_uri(); }
};

}  // namespace raw
