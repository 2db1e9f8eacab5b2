#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/guarded.hpp"
#include "async/latch.hpp"
#include "async/time.hpp"
#include "async/wait_list.hpp"

// A bounded multi-producer, multi-consumer channel. It takes memory only as it fills.
//
// Both ends are counted. When the last sender goes, receivers drain what is left and then see the
// channel closed. When the last receiver goes, what is left is dropped and senders see it closed.
// Waiting senders are served in arrival order, and a busy sender cannot starve them.

namespace tarnel::async {

enum class SendStatus : std::uint8_t { Sent, Full, Closed };

namespace detail {

struct WaitingSender : Waiter {
  Instant since;
};

template <class T>
struct Channel {
  /// A sender that is woken usually has more to send, and one turn for many items costs far less
  /// than a turn for each. So when room comes faster than senders can use it, only one is woken for
  /// this many slots, and the rest are for whoever is running.
  static constexpr std::size_t burst = 32;

  /// Once the first in line has waited this long, every slot goes to a waiter.
  static constexpr Duration patience = 200ms;

  struct State {
    std::size_t capacity = 0;
    std::size_t reserved = 0;  // Slots set aside for senders that were woken and have not run yet.
    bool closed = false;
    std::deque<T> items{};
    WaitList waiting_senders{};
    WaitList waiting_receivers{};

    SendStatus try_push(T& item) {
      if (closed) return SendStatus::Closed;
      if (items.size() + reserved >= capacity) return SendStatus::Full;
      items.push_back(std::move(item));
      waiting_receivers.wake_one();
      return SendStatus::Sent;
    }

    std::optional<T> try_pop() {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      offer_room();
      return item;
    }

    void offer_room() {
      while (!waiting_senders.empty() && items.size() + reserved < capacity) {
        const bool enough_are_woken = reserved * burst >= capacity - items.size();
        const Instant since = static_cast<WaitingSender*>(waiting_senders.front())->since;
        if (enough_are_woken && Clock::now() - since < patience) return;
        waiting_senders.wake_one();
        ++reserved;
      }
    }

    void close() {
      closed = true;
      waiting_senders.wake_all();
      waiting_receivers.wake_all();
    }
  };

  explicit Channel(std::size_t capacity) : state(State{.capacity = capacity}) {}

  void close_sending() { state.lock()->close(); }

  void close_receiving() {
    // Items may own ends of other channels, so they are destroyed outside the lock.
    std::deque<T> dropped;
    {
      auto locked = state.lock();
      locked->close();
      dropped.swap(locked->items);
    }
    abandoned.set();
  }

  Guarded<State> state;
  Latch abandoned;
};

/// A reference to `target` whose last copy calls `on_last`.
template <class T>
std::shared_ptr<T> counted_end(std::shared_ptr<T> target, void (T::*on_last)()) {
  T* pointer = target.get();
  return {pointer, [target = std::move(target), on_last](T* end) { (end->*on_last)(); }};
}

}  // namespace detail

template <class T>
class Sender {
 public:
  /// Yields false if the channel is closed. Cancelling it drops the item unsent and passes a slot
  /// that was set aside for it on to the next sender.
  class [[nodiscard]] Send {
   public:
    Send(detail::Channel<T>& channel, T item) : channel_(channel), item_(std::move(item)) {}
    Send(Send&&) = default;
    ~Send() {
      if (waiter_.is_idle()) return;
      auto state = channel_.state.lock();
      if (!state->waiting_senders.remove(waiter_)) return;
      --state->reserved;
      state->offer_room();
    }

    bool poll() {
      if (waiter_.is_queued()) return false;
      auto state = channel_.state.lock();
      const bool had_slot = state->waiting_senders.remove(waiter_);
      if (had_slot) --state->reserved;
      status_ = state->try_push(item_);
      if (had_slot) state->offer_room();
      if (status_ != SendStatus::Full) return true;
      waiter_.since = Clock::now();
      state->waiting_senders.push(waiter_);
      return false;
    }

    bool take() { return status_ == SendStatus::Sent; }

   private:
    detail::Channel<T>& channel_;
    T item_;
    SendStatus status_ = SendStatus::Full;
    detail::WaitingSender waiter_;
  };

  explicit Sender(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}

  Send send(T item) const { return {*channel_, std::move(item)}; }
  SendStatus try_send(T item) const { return channel_->state.lock()->try_push(item); }

  /// Sends without waiting and closes the channel in the same step.
  SendStatus try_send_last(T item) const {
    auto state = channel_->state.lock();
    const SendStatus status = state->try_push(item);
    state->close();
    return status;
  }

  /// Closes the channel as if every sender had gone. Waiting senders fail.
  void close() const { channel_->close_sending(); }

  /// Whether the receiving side has gone, and a wait for that moment.
  bool is_abandoned() const { return channel_->abandoned.is_set(); }
  Latch::Wait abandoned() const { return channel_->abandoned.wait(); }

 private:
  std::shared_ptr<detail::Channel<T>> channel_;
};

template <class T>
class Receiver {
 public:
  /// Yields the next item, or nothing once the channel is closed and empty. It can be polled again
  /// after `take`. Cancelling it takes no item and passes a wake-up on to the next receiver.
  class [[nodiscard]] Recv {
   public:
    explicit Recv(detail::Channel<T>& channel) : channel_(channel) {}
    Recv(Recv&&) = default;
    ~Recv() {
      if (waiter_.is_idle()) return;
      auto state = channel_.state.lock();
      if (state->waiting_receivers.remove(waiter_)) state->waiting_receivers.wake_one();
    }

    bool poll() {
      if (waiter_.is_queued()) return false;
      auto state = channel_.state.lock();
      state->waiting_receivers.remove(waiter_);
      item_ = state->try_pop();
      if (item_ || state->closed) return true;
      state->waiting_receivers.push(waiter_);
      return false;
    }

    std::optional<T> take() { return std::exchange(item_, std::nullopt); }

   private:
    detail::Channel<T>& channel_;
    std::optional<T> item_;
    Waiter waiter_;
  };

  explicit Receiver(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}

  Recv recv() const { return Recv(*channel_); }
  std::optional<T> try_recv() const { return channel_->state.lock()->try_pop(); }

  /// True once nothing more can be sent; items may remain.
  bool is_closed() const { return channel_->state.lock()->closed; }

  /// Closes the channel as if every receiver had gone.
  void close() const { channel_->close_receiving(); }

 private:
  std::shared_ptr<detail::Channel<T>> channel_;
};

/// A channel that holds `capacity` items, and at least one.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  using Channel = detail::Channel<T>;
  auto shared = std::make_shared<Channel>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(detail::counted_end(shared, &Channel::close_sending)),
          Receiver<T>(detail::counted_end(shared, &Channel::close_receiving))};
}

}  // namespace tarnel::async
