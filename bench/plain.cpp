// The rival: length-prefixed messages on blocking sockets, with TCP_NODELAY and buffered reads.

#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "scenarios.hpp"
#include "support/raw_peer.hpp"

namespace bench {
namespace {

using Length = std::uint32_t;

// The length goes first, in the byte order of the machine, as both ends are in this process:
// framed(64) has 4 + 64 = 68 bytes.
std::string framed(Length size) {
  std::string bytes(sizeof size + size, 'x');
  std::memcpy(bytes.data(), &size, sizeof size);
  return bytes;
}

class Reader {
 public:
  explicit Reader(const raw::Peer& peer) : fd_(peer.fd()) {}

  /// Waits for one whole message. False at the end of the stream.
  bool next() {
    Length size = 0;
    if (!fill(sizeof size)) return false;
    std::memcpy(&size, &buffer_[begin_], sizeof size);
    // begin_ still stands at the length here, so the count includes it again. It moves on only
    // once the whole message is there.
    if (!fill(sizeof size + size)) return false;
    begin_ += sizeof size + size;
    return true;
  }

 private:
  bool fill(std::size_t count) {
    // Moves the unread bytes to the front when the message would run past the end: with begin_ at
    // 262,100, a message of 68 bytes ends at 262,168, beyond the 262,144 of the buffer.
    if (begin_ == end_ || begin_ + count > buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= std::exchange(begin_, 0);
    }
    while (end_ - begin_ < count) {
      // Asks for all the free room, so one call can bring many small messages.
      const ssize_t got = ::recv(fd_, &buffer_[end_], buffer_.size() - end_, 0);
      if (got <= 0) return false;
      end_ += got;
    }
    return true;
  }

  int fd_;
  // A message and its length must fit in here together.
  std::vector<char> buffer_ = std::vector<char>(256 << 10);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

double measure(Length size, bool is_answered) {
  const raw::Listener listener;
  const raw::Peer client = raw::Peer::connect(listener.uri());
  const raw::Peer server = listener.accept();
  const std::string message = framed(size);
  Counter received;
  const std::jthread receiving([&] {
    for (Reader reader(server); reader.next(); received.add()) {
      if (is_answered) server.try_write(message);
    }
  });
  const std::jthread sending([&] {
    Reader reader(client);
    while (client.try_write(message) && (!is_answered || reader.next())) {
    }
  });
  // Measured before the shutdown, which makes both loops fail and so lets the two threads be
  // joined on return.
  const double rate = received.measure_rate();
  ::shutdown(client.fd(), SHUT_RDWR);
  return rate;
}

}  // namespace

double plain_one_way(std::size_t size) { return measure(static_cast<Length>(size), false); }

double plain_round_trips() { return measure(64, true); }

}  // namespace bench
