#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "socket/patterns/fair_queue.hpp"
#include "socket/patterns/message_assembly.hpp"

namespace tarnel {

/// The receiving side of a socket: whole messages of many pipes in, whole messages or their frames
/// out.
///
/// Any number of tasks may fill it and receive whole messages. Frame-by-frame receiving is for one
/// task at a time. Cancelling a receive loses nothing.
template <class QItem>
class IncomingMessageOrchestrator {
 public:
  /// Cancelling `closing` ends every wait, for room or for an item.
  IncomingMessageOrchestrator(Handle handle, std::size_t capacity, async::CancellationToken closing)
      : handle_(handle),
        closing_(std::move(closing)),
        main_queue_(capacity),
        current_recv_frames_buffer_(handle) {}

  /// Queues at once, under one lock, as many of the first of `items` as there is room for. Yields
  /// how many went.
  Result<std::size_t> try_queue_items(std::span<QItem> items) {
    const auto pushed = main_queue_.try_push_items(items);
    if (!pushed) return closed_queue();
    return *pushed;
  }

  /// Queues the items of one pipe in order: all that fit under one lock, and then, keeping one
  /// place in line for the rest, as many at a time as the queue gives it room for. When no room
  /// comes within a second, the first item not queued is dropped with a warning, and so is each
  /// that finds none once the socket is closing or `give_up` is cancelled; either counts as
  /// success. `hand_off`, if any, is told of the items as they are queued or dropped. Cancelling
  /// it drops what is not queued yet, silently, so a caller that must not lose a message lets it
  /// finish. It borrows `items`, so its caller awaits it on the spot.
  Task<Result<>> queue_items(PipeId pipe_id, std::span<QItem> items,
                             std::optional<async::CancellationToken> give_up = std::nullopt,
                             HandOff* hand_off = nullptr) {
    auto push = main_queue_.push_items(items);
    std::optional<async::Latch::Wait> given_up;
    if (give_up) given_up.emplace(give_up->cancelled());
    while (!push.is_done()) {
      auto room = async::select(push, given_up);
      const auto ready = co_await async::timeout(push_timeout, closing_, room);
      std::size_t left = 1;
      if (ready && *ready == 0) {
        const auto pushed = push.take();
        if (!pushed) co_return closed_queue();
        left = *pushed;
      } else {
        TARNEL_WARN("Orchestrator timed push of item to main queue failed: Timeout. Item dropped.")
            .with("handle", handle_, "pipe_id", pipe_id);
        push.skip_first();
      }
      if (hand_off != nullptr) hand_off->handed_on(left);
    }
    co_return {};
  }

  /// Waits for the next item as long as `limit` says. With a limit of zero it fails at once with
  /// `ResourceLimitReached` if none is queued. Cancelling it takes no item.
  class [[nodiscard]] Pop {
   public:
    Pop(IncomingMessageOrchestrator& orchestrator, TimeLimit limit)
        : orchestrator_(orchestrator), limit_(limit), next_(orchestrator.main_queue_.pop_item()) {}

    bool poll() {
      if (limit_ == 0s) return true;
      if (!wait_) {
        // Setting up the timed wait costs more than taking a queued item, so it is set up around
        // the same receive only once that has to wait.
        if (next_.poll()) return true;
        wait_.emplace(limit_, next_, &orchestrator_.closing_);
      }
      return wait_->poll();
    }

    Result<QItem> take() {
      if (limit_ == 0s) return orchestrator_.try_recv_item();
      if (!wait_) return received(next_.take());
      auto popped = wait_->take();
      if (popped) return received(std::move(*popped));
      if (popped.error() == async::Interrupted::TimedOut) return fail(ZmqError::Timeout);
      return received(std::nullopt);
    }

   private:
    /// `item`, or the failure for its absence, which only a closed queue or a closing socket
    /// causes.
    Result<QItem> received(std::optional<QItem> item) const {
      if (item) return std::move(*item);
      return fail(ZmqError::Internal,
                  limit_ ? "Orchestrator: Main receive queue closed while popping item"
                         : "Orchestrator: Main receive queue closed (inf wait)");
    }

    IncomingMessageOrchestrator& orchestrator_;
    TimeLimit limit_;
    typename FairQueue<QItem>::Pop next_;
    std::optional<async::Timeout<typename FairQueue<QItem>::Pop&>> wait_;
  };

  Pop recv_item_from_main_queue(TimeLimit limit) { return Pop(*this, limit); }

  /// The next frame. `transform` turns an item into the frames of its message.
  template <class Transform>
  Task<Result<Msg>> recv_message(TimeLimit limit, Transform transform) {
    if (auto frame = current_recv_frames_buffer_.next()) co_return std::move(*frame);
    auto item = co_await recv_item_from_main_queue(limit);
    TARNEL_CO_TRY(item);
    co_return current_recv_frames_buffer_.start(transform(std::move(*item)));
  }

  /// The item of the next whole message. The rest of one that was being received by frames is
  /// dropped at once.
  Pop recv_logical_message(TimeLimit limit) {
    current_recv_frames_buffer_.abandon();
    return recv_item_from_main_queue(limit);
  }

  void reset_recv_message_buffer() { current_recv_frames_buffer_.reset(); }

  void close() {
    main_queue_.close();
    current_recv_frames_buffer_.reset();
  }

 private:
  static constexpr std::string_view log_target = "tarnel::socket::patterns::incoming_orchestrator";
  static constexpr Duration push_timeout = 1s;

  static std::unexpected<ZmqError> closed_queue() {
    return fail(ZmqError::Internal, "Main incoming queue channel unexpectedly closed");
  }

  Result<QItem> try_recv_item() {
    auto item = main_queue_.try_pop_item();
    TARNEL_TRY(item);
    if (!*item) return fail(ZmqError::ResourceLimitReached);
    return std::move(**item);
  }

  Handle handle_;
  async::CancellationToken closing_;
  FairQueue<QItem> main_queue_;
  RecvFramesBuffer current_recv_frames_buffer_;
};

}  // namespace tarnel
