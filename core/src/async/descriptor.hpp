#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "async/io_error.hpp"
#include "async/poll.hpp"

namespace tarnel::async {

/// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd();

  /// Takes over what a system call returned: a descriptor, or -1 with `errno` set.
  static IoResult<Fd> adopt(int fd);

  /// A second, close-on-exec descriptor for what `fd` refers to.
  static IoResult<Fd> duplicate(int fd);

  int get() const { return fd_; }

  IoResult<> set_socket_option(int level, int name, int value) const;

 private:
  int fd_ = -1;
};

enum class Interest : std::uint8_t { Read, Write };

/// A non-blocking descriptor whose readiness can be awaited, by one operation per direction.
///
/// It joins the event loop of the worker on which it first has to wait, and from then on is used
/// and destroyed on that worker only.
class Descriptor {
 public:
  /// Completes when the descriptor may be ready: at once, unless `mark_not_ready` was called since
  /// it last was. Cancelling it leaves nothing behind.
  class [[nodiscard]] Ready {
   public:
    Ready(Descriptor& descriptor, Interest interest)
        : descriptor_(descriptor), interest_(interest) {}
    Ready(Ready&&) = default;
    ~Ready();

    bool poll();
    void take() {}

   private:
    Descriptor& descriptor_;
    Interest interest_;
  };

  explicit Descriptor(Fd fd) : fd_(std::move(fd)) {}
  Descriptor(Descriptor&&) = default;
  ~Descriptor() { leave_event_loop(); }

  const Fd& fd() const { return fd_; }

  Ready ready(Interest interest) { return {*this, interest}; }

  /// Records that the next system call in this direction would block.
  IoResult<> mark_not_ready(Interest interest);

  /// Frees the descriptor to move to another worker.
  void leave_event_loop();

 private:
  struct Registration;

  Fd fd_;
  std::shared_ptr<Registration> registration_;
};

}  // namespace tarnel::async
