#include "async/descriptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "async/worker.hpp"

namespace tarnel::async {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<Fd> Fd::adopt(int fd) {
  if (fd < 0) return last_os_error();
  Fd owned;
  owned.fd_ = fd;
  return owned;
}

IoResult<Fd> Fd::duplicate(int fd) { return adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

IoResult<> Fd::set_socket_option(int level, int name, int value) const {
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) return last_os_error();
  return {};
}

/// Shared with the event loop's pending waits, which may outlive the descriptor.
struct Descriptor::Registration {
  struct Direction {
    bool is_ready = true;
    bool is_watched = false;
    Waker waker;
  };

  explicit Registration(asio::io_context& io) : watcher(io) {}

  Direction& operator[](Interest interest) { return directions[std::to_underlying(interest)]; }

  static void watch(const std::shared_ptr<Registration>& self, Interest interest) {
    using Watcher = asio::posix::stream_descriptor;
    const auto event = interest == Interest::Read ? Watcher::wait_read : Watcher::wait_write;
    // An error counts as readiness: the system call that follows reports it.
    self->watcher.async_wait(event, [self, interest](std::error_code) {
      Direction& direction = (*self)[interest];
      direction.is_watched = false;
      direction.is_ready = true;
      direction.waker.wake();
      Worker::current().note_traffic();
    });
  }

  asio::posix::stream_descriptor watcher;
  std::array<Direction, 2> directions;
};

IoResult<> Descriptor::mark_not_ready(Interest interest) {
  if (!registration_) {
    auto registration = std::make_shared<Registration>(Worker::current().io());
    std::error_code error;
    if (registration->watcher.assign(fd_.get(), error)) {
      return std::unexpected(IoError::from_errno(error.value()));
    }
    registration_ = std::move(registration);
  }
  (*registration_)[interest].is_ready = false;
  return {};
}

void Descriptor::leave_event_loop() {
  if (auto registration = std::exchange(registration_, nullptr)) registration->watcher.release();
}

Descriptor::Ready::~Ready() {
  if (descriptor_.registration_) (*descriptor_.registration_)[interest_].waker = {};
}

bool Descriptor::Ready::poll() {
  const auto& registration = descriptor_.registration_;
  if (!registration) return true;
  Registration::Direction& direction = (*registration)[interest_];
  if (direction.is_ready) return true;
  direction.waker = Waker::current();
  if (std::exchange(direction.is_watched, true)) return false;

  // Watching takes a system call, which can wait until the tasks that are ready have run.
  asio::post(Worker::current().io(),
             [registration, interest = interest_] { Registration::watch(registration, interest); });
  return false;
}

}  // namespace tarnel::async
