#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "async/channel.hpp"
#include "error.hpp"
#include "log/log.hpp"

namespace tarnel {

/// The one bounded queue that all of a socket's pipes fill: first completed, first received. Pipes
/// that find it full wait in one line and are given places one at a time, in turn, so each gets its
/// part however its task is placed and however slowly the queue is read.
///
/// Items cross in batches: a pipe queues all the messages that reached it together under one lock,
/// and a receiver takes up to `receive_batch` at once, so that the pipes seldom meet each other or
/// the receiver at the lock. Buffered items count against the capacity until they are received.
template <class T>
class FairQueue {
 public:
  /// Moves `items` in, in order, as room is given for them, keeping one place in line for them
  /// all. Each completion yields how many went since the last; it can be awaited again for the
  /// rest until `is_done`. It borrows `items`. Cancelling it moves nothing more.
  class [[nodiscard]] PushSome {
   public:
    PushSome(const async::Sender<T>& sender, std::span<T> items) : send_(sender.send_some(items)) {}

    bool poll() { return send_.poll(); }
    Result<std::size_t> take() {
      const auto pushed = send_.take();
      if (pushed) return *pushed;
      TARNEL_ERROR("FairQueue send error (queue closed?): channel closed");
      return closed();
    }

    bool is_done() const { return send_.is_done(); }
    /// Gives up the first item that has not gone in.
    void skip_first() { send_.skip_first(); }

   private:
    typename async::Sender<T>::SendSome send_;
  };

  explicit FairQueue(std::size_t capacity) : ends_(async::channel<T>(capacity, receive_batch)) {}

  PushSome push_items(std::span<T> items) { return PushSome(ends_.first, items); }

  /// Moves the first of `items` into the queue, as many as there is room for, under one lock.
  /// Yields how many went.
  Result<std::size_t> try_push_items(std::span<T> items) {
    const auto pushed = ends_.first.try_send_some(items);
    if (pushed) return *pushed;
    TARNEL_ERROR("FairQueue send error (queue closed?): channel closed");
    return closed();
  }

  using Pop = typename async::Receiver<T>::Recv;

  /// Yields nothing once the queue is closed and empty. Cancelling it takes no item.
  Pop pop_item() { return ends_.second.recv(); }

  Result<std::optional<T>> try_pop_item() {
    std::optional<T> item = ends_.second.try_recv();
    if (item || !ends_.second.is_closed()) return item;
    TARNEL_ERROR("FairQueue try_recv error: Channel closed");
    return closed();
  }

  void close() { ends_.first.close(); }

 private:
  static constexpr std::string_view log_target = "tarnel::socket::patterns::fair_queue";

  /// How many items a receiver takes at once from the pipes' side of the queue.
  static constexpr std::size_t receive_batch = 64;

  static std::unexpected<ZmqError> closed() {
    return fail(ZmqError::Internal, "FairQueue channel closed unexpectedly");
  }

  std::pair<async::Sender<T>, async::Receiver<T>> ends_;
};

}  // namespace tarnel
