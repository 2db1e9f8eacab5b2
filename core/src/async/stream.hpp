#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "async/address.hpp"
#include "async/descriptor.hpp"
#include "async/task.hpp"

namespace tarnel::async {

/// A connected TCP or Unix-domain stream. It is close-on-exec and never raises SIGPIPE.
///
/// One read and one write may be in progress at a time. A new stream may be handed to any worker;
/// once it has been used it stays there.
class Stream {
 public:
  /// Yields how many bytes were moved. Cancelling it moves none.
  template <Interest direction, class Buffer>
  class [[nodiscard]] Transfer {
   public:
    Transfer(Stream& stream, Buffer buffer)
        : stream_(stream), buffer_(buffer), ready_(stream.descriptor_.ready(direction)) {}

    bool poll() {
      while (ready_.poll()) {
        if (stream_.try_transfer(buffer_, moved_)) return true;
      }
      return false;
    }
    IoResult<std::size_t> take() { return std::move(moved_); }

   private:
    Stream& stream_;
    Buffer buffer_;
    Descriptor::Ready ready_;
    IoResult<std::size_t> moved_;
  };

  using Read = Transfer<Interest::Read, std::span<char>>;
  using Write = Transfer<Interest::Write, std::string_view>;

  explicit Stream(Fd fd) : descriptor_(std::move(fd)) {}

  /// Cancelling it closes the half-open socket.
  static Task<IoResult<Stream>> connect(SocketAddress address);

  const Fd& fd() const { return descriptor_.fd(); }

  /// Reads at least one byte, or none at the end of the stream.
  Read read(std::span<char> buffer) { return {*this, buffer}; }

  /// Writes at least one of the bytes.
  Write write(std::string_view bytes) { return {*this, bytes}; }

  /// Cancelling it may leave some of the bytes written.
  Task<IoResult<>> write_all(std::string_view bytes);

  /// Completes when a read is worth trying, for a caller that wants no buffer tied up meanwhile.
  Descriptor::Ready readable() { return descriptor_.ready(Interest::Read); }

  /// After this the peer reads what was written and then the end of the stream.
  IoResult<> shutdown_write();

  /// After this, reads return what has arrived and then the end of the stream.
  IoResult<> shutdown_read();

  /// Whether bytes that were written have yet to reach the peer.
  bool has_unsent_bytes() const;

 private:
  bool try_transfer(std::span<char> buffer, IoResult<std::size_t>& moved);
  bool try_transfer(std::string_view bytes, IoResult<std::size_t>& moved);
  bool settle(Interest direction, ssize_t count, std::size_t wanted, IoResult<std::size_t>& moved);

  Descriptor descriptor_;
};

/// A listening TCP or Unix-domain socket, close-on-exec.
class StreamListener {
 public:
  struct Accepted {
    Stream stream;
    SocketAddress peer;
  };

  /// An unbound socket for addresses like this one. A TCP socket may reuse an address that is in
  /// TIME_WAIT, and an IPv6 one serves IPv4 peers too.
  static IoResult<StreamListener> open(const SocketAddress& address);

  IoResult<> bind(const SocketAddress& address);
  IoResult<> listen(int backlog);

  const Fd& fd() const { return descriptor_.fd(); }

  /// Cancelling it leaves pending connections in the backlog.
  Task<IoResult<Accepted>> accept();

 private:
  explicit StreamListener(Fd fd) : descriptor_(std::move(fd)) {}

  Descriptor descriptor_;
};

}  // namespace tarnel::async
