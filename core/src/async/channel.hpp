#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "async/guarded.hpp"
#include "async/item_queue.hpp"
#include "async/latch.hpp"
#include "async/room.hpp"
#include "async/wait_list.hpp"

// A bounded multi-producer, multi-consumer channel. It takes memory only as it fills.
//
// Both ends are counted. When the last sender goes, receivers drain what is left, buffered items
// first, and then see the channel closed. When the last receiver goes, what is left is dropped,
// buffered items too, and senders see it closed.
//
// Its places are a `Room`, which says who waits for them and when each is woken: senders that
// find no room wait in one line and are given freed places in turns, and nobody overtakes them. A
// send that waits keeps its place in the line for all its items, and one that is cancelled passes
// on the places it was given. The room is guarded by the lock of the senders' side, so a send or a
// receive that holds it for an item takes or gives back the item's place with no further cost.
//
// Waiting receivers are woken in arrival order, one for each item that they can take. A push wakes
// a receiver only if one waits, so a receiver that takes many items at once costs one wake-up for
// all of them. A push from a task wakes a receiver on another worker once the task's turn ends, as
// `Waker::wake_after_turn` says, or once `wake_batch` items wait, whichever comes first; a push
// from another task meanwhile wakes it again on its own account, so no item waits on a turn other
// than its sender's.
//
// Items cross between threads in batches, so that one lock serves many:
// - A channel made with `Staging::PerTurn` lets the sends of a task's turn gather on the senders'
//   side, under a lock that only senders take, in places set aside for that turn. They enter the
//   channel together, in order, when the turn ends, once `wake_batch` of them have gathered, or
//   before any operation of another sender or of another task, whichever comes first; each is sent
//   as it gathers. So only the sending task's own turn can hold them back: a receive in that turn
//   does not find them, and one that waits gets them, since waiting ends the turn. Places that the
//   turn did not use go back when it ends. When the last sender goes, what has gathered enters the
//   channel before it closes; when the last receiver goes, it is dropped with the rest.
// - `Sender::try_send_some` and `Sender::send_some` move as many items as there is room for under
//   one lock.
// - `Receiver::recv_some` hands up to a given number of items to one receiver under one lock.
// - A channel made with a receive batch above one lets each `recv` that finds its receiving side
//   empty take that many items at once into a buffer of that side, from which the next receives are
//   served without the senders' lock. A buffered item keeps its place until a receive takes it, so
//   the channel never holds more than its capacity. A receive in a task gives back the places of
//   the buffered items that it takes `return_batch` at a time, and all that are left when its turn
//   ends or the buffer runs dry; any other receive gives back each at once.
// - `recv_some` into an empty batch can exchange it for what waits, so a batch that a receiver
//   has emptied and keeps serves the senders next, and batches that go round allocate nothing once
//   they are large enough.
//
// A channel keeps its items in a store, by default an `ItemQueue`. Another store can lay them out
// as suits their kind. A store has:
// - `Batch`, what `recv_some` fills;
// - `size()` and `empty()`, in items;
// - `push(T&)`, which moves an item in;
// - `take_some(limit, into)`, which moves up to `limit` items, the oldest first, to the back of a
//   `Batch` and yields how many;
// - `append(from)`, which moves all the items of another store to the back, and leaves `from`
//   empty with its memory;
// - `pop()`, which takes out the oldest item, for `recv` and `try_recv` only;
// - `swap`.

namespace tarnel::async {

enum class SendStatus : std::uint8_t { Sent, Full, Closed };

/// Whether the sends of a task's turn gather before they enter the channel.
enum class Staging : std::uint8_t { None, PerTurn };

namespace detail {

/// What every channel has, whatever it carries.
struct ChannelBase : std::enable_shared_from_this<ChannelBase> {
  virtual ~ChannelBase() = default;
  virtual void close_sending() = 0;

  Latch abandoned;
};

template <class T, class Store>
struct Channel final : ChannelBase {
  /// A receiver that waits is woken once this many items wait for it, if the sender's turn has not
  /// ended before.
  static constexpr std::size_t wake_batch = 64;

  /// A receive in a task gives back the places of the buffered items that it takes this many at a
  /// time, since each give-back is a write to a word that the senders read.
  static constexpr std::size_t return_batch = 8;

  struct State {
    bool closed = false;
    Store items{};
    WaitList waiting_receivers{};
  };

  /// Items taken in a batch and not received yet, and the places of the received ones that have
  /// not been given back.
  struct Buffer {
    Store items{};
    std::size_t taken = 0;
    bool is_return_due = false;  // Whether a turn's end will give back the places of `taken`.
  };

  /// Does `work` on the channel when the turn of a task that holds it ends.
  template <void (Channel::*work)()>
  struct AtTurnEnd final : TurnEndHook {
    explicit AtTurnEnd(Channel& channel) : channel(channel) {}
    void end_of_turn() override { (channel.*work)(); }
    Channel& channel;
  };

  /// The sends of one task's turn that have not entered the channel yet.
  struct Stage {
    Store items{};
    std::size_t room = 0;  // Places set aside that the stage has not used yet.
    Waker owner;           // The task whose turn the places are for.
    bool is_closed = false;
  };

  Channel(std::size_t capacity, std::size_t receive_batch, Staging staging)
      : room(capacity, state_lock),
        state(state_lock),
        receive_batch(receive_batch),
        is_staged(staging == Staging::PerTurn) {}

  /// Moves `item` in and tells a waiting receiver.
  void push(State& locked, T& item) {
    locked.items.push(item);
    locked.waiting_receivers.wake_one_after_turn();
    // A long turn does not keep a receiver from items that are worth a wake-up already.
    if (locked.items.size() % wake_batch == 0) Waker::end_of_turn_now();
  }

  /// Moves in the first `count` of `items`, for which places were taken. Once the channel is
  /// closed it gives the places back and moves nothing. Yields how many went.
  std::size_t push_taken(State& locked, std::span<T> items, std::size_t count) {
    if (locked.closed) {
      room.give_back_held(count);
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) push(locked, items[i]);
    return count;
  }

  /// A send from a sender that is not in line: it finds no room while others are.
  SendStatus try_push(State& locked, T& item) {
    if (locked.closed) return SendStatus::Closed;
    if (room.try_take_held(1) == 0) return SendStatus::Full;
    push(locked, item);
    return SendStatus::Sent;
  }

  /// Takes `item` into the stage if the running task's turn has a place set aside there.
  bool try_stage(Stage& staged, T& item) {
    if (staged.room == 0 || staged.is_closed || staged.owner != Waker::current()) return false;
    staged.items.push(item);
    --staged.room;
    if (staged.items.size() == wake_batch) {
      unstage(staged, *state.lock());
      Waker::end_of_turn_now();
    }
    return true;
  }

  /// Moves what the stage holds into the channel, and gives back the places that it did not use.
  void unstage(Stage& staged, State& locked) {
    const std::size_t count = staged.items.size();
    if (count == 0 && staged.room == 0) return;
    locked.items.append(staged.items);
    room.give_back_held(std::exchange(staged.room, 0));
    for (std::size_t i = 0; i < count && locked.waiting_receivers.wake_one_after_turn(); ++i) {
    }
  }

  /// Sets places aside for the rest of the running task's turn, unless senders wait for room.
  void set_room_aside(Stage& staged, State& /*locked*/) {
    if (!hold_until_turn_ends(stage_entry)) return;
    staged.owner = Waker::current();
    staged.room = room.try_take_held(wake_batch);
  }

  /// At the end of a sending task's turn: what the stage holds enters, and unused places go back.
  void let_stage_in() {
    auto staged = stage.lock();
    unstage(*staged, *state.lock());
  }

  using StageLock = std::optional<decltype(std::declval<Guarded<Stage>&>().lock())>;

  /// The stage, locked, if the channel has one: senders take it before `state`.
  StageLock lock_stage() {
    if (!is_staged) return std::nullopt;
    return stage.lock();
  }

  /// The state, locked, with what the stage holds let in first, so that a sender's operation comes
  /// after the sends before it. `staged` stays locked meanwhile.
  auto lock_state_after(StageLock& staged) {
    auto locked = state.lock();
    if (staged) unstage(**staged, *locked);
    return locked;
  }

  /// What a sender that does not wait finds: the item is sent, or it stays in `item`.
  SendStatus push_now(T& item) {
    auto staged = lock_stage();
    if (staged && try_stage(**staged, item)) return SendStatus::Sent;
    auto locked = lock_state_after(staged);
    const SendStatus status = try_push(*locked, item);
    if (status == SendStatus::Sent && staged) set_room_aside(**staged, *locked);
    return status;
  }

  /// Takes the next item into `item`: from the receiving side's buffer, or else from the senders'
  /// side, with a batch for the buffer. True if it took one or the channel is closed; otherwise
  /// `waiter`, if any, is queued for the next item.
  bool try_take(std::optional<T>& item, Waiter* waiter) {
    if (receive_batch == 1) return take_from_senders(item, waiter, nullptr);
    bool was_buffered = false;
    bool is_done = false;
    std::size_t returned_now = 0;
    {
      auto buffered = buffer.lock();
      was_buffered = !buffered->items.empty();
      if (!was_buffered) {
        is_done = take_from_senders(item, waiter, &buffered->items);
      } else {
        item.emplace(buffered->items.pop());
        returned_now = count_taken(*buffered);
        // A wake-up for an item of the senders' side goes to another receiver.
        if (waiter != nullptr && !waiter->is_idle()) stop_receiving(*waiter);
      }
    }
    room.give_back(returned_now);
    return was_buffered || is_done;
  }

  /// Counts a buffered item that a receive took, and yields how many places to give back now.
  std::size_t count_taken(Buffer& buffered) {
    ++buffered.taken;
    if (buffered.taken < return_batch && !buffered.items.empty()) {
      if (buffered.is_return_due) return 0;
      if (hold_until_turn_ends(place_return)) {
        buffered.is_return_due = true;
        return 0;
      }
    }
    return std::exchange(buffered.taken, 0);
  }

  /// Holds `hook`, and the channel with it, until the running task's turn ends. False, doing
  /// nothing, if no task is running.
  bool hold_until_turn_ends(TurnEndHook& hook) {
    return at_end_of_turn(std::shared_ptr<TurnEndHook>(shared_from_this(), &hook));
  }

  /// At the end of a receiving task's turn: the places that its receives kept go back.
  void return_taken_places() {
    std::size_t taken = 0;
    {
      auto buffered = buffer.lock();
      buffered->is_return_due = false;
      taken = std::exchange(buffered->taken, 0);
    }
    room.give_back(taken);
  }

  /// Takes the oldest item of the senders' side into `item`, and up to a receive batch more into
  /// `buffered`, if any; the first item's place is given back at once.
  bool take_from_senders(std::optional<T>& item, Waiter* waiter, Store* buffered) {
    {
      auto locked = state.lock();
      if (waiter != nullptr) locked->waiting_receivers.remove(*waiter);
      if (locked->items.empty()) {
        if (!locked->closed && waiter != nullptr) locked->waiting_receivers.push(*waiter);
        return locked->closed;
      }
      item.emplace(locked->items.pop());
      if (buffered != nullptr) {
        const std::size_t count = locked->items.take_some(receive_batch - 1, *buffered);
        // Each buffered item can serve another waiting receiver.
        for (std::size_t i = 0; i < count && locked->waiting_receivers.wake_one(); ++i) {
        }
      }
      room.give_back_held(1);
      room.hurry_held(locked->items.size());
    }
    return true;
  }

  /// Takes a receiver that is not idle out of the queue, passing on a wake-up that it did not use.
  void stop_receiving(Waiter& waiter) {
    auto locked = state.lock();
    if (locked->waiting_receivers.remove(waiter)) locked->waiting_receivers.wake_one();
  }

  void close(State& locked) {
    locked.closed = true;
    room.close_held();
    locked.waiting_receivers.wake_all();
  }

  void close_sending() override {
    auto staged = lock_stage();
    auto locked = lock_state_after(staged);
    if (staged) (*staged)->is_closed = true;
    close(*locked);
  }

  void close_receiving() {
    // Items may own ends of other channels, so they are destroyed outside the locks.
    Store dropped;
    Store dropped_buffer;
    Store dropped_stage;
    {
      auto staged = stage.lock();
      auto buffered = buffer.lock();
      auto locked = state.lock();
      close(*locked);
      dropped.swap(locked->items);
      dropped_buffer.swap(buffered->items);
      dropped_stage.swap(staged->items);
      staged->is_closed = true;
      staged->room = 0;
    }
    abandoned.set();
  }

  // Lock order: `stage`, `buffer`, `state`. The room shares the lock of `state`, which the senders
  // and receivers hold for every item anyway.
  ShortMutex state_lock;
  Room room;
  GuardedBy<State> state;
  Guarded<Stage> stage;
  Guarded<Buffer> buffer;
  AtTurnEnd<&Channel::let_stage_in> stage_entry{*this};
  AtTurnEnd<&Channel::return_taken_places> place_return{*this};
  const std::size_t receive_batch;
  const bool is_staged;
};

/// A reference to `target` whose last copy calls `on_last`.
template <class T>
std::shared_ptr<T> counted_end(std::shared_ptr<T> target, void (T::*on_last)()) {
  T* pointer = target.get();
  return {pointer, [target = std::move(target), on_last](T* end) { (end->*on_last)(); }};
}

}  // namespace detail

template <class T, class Store = ItemQueue<T>>
class Sender {
 public:
  /// Moves `items` into the channel in order, as room is given for them, keeping one claim on the
  /// room for them all, so that it is served in its turn however the run is split. Each completion
  /// yields how many went since the last, or `Closed`; it can be polled again for the rest until
  /// `is_done`. It borrows `items`, which stay as they are but for the ones that went. Cancelling
  /// it sends nothing more and passes the places it was given on to the next in line.
  class [[nodiscard]] SendSome {
   public:
    SendSome(detail::Channel<T, Store>& channel, std::span<T> items)
        : channel_(channel), items_(items), claim_(channel.room) {}

    bool poll() {
      if (is_done()) return true;
      const std::size_t places = claim_.take(items_.size());
      if (places == 0) {
        is_closed_ = channel_.room.is_closed();
      } else {
        auto staged = channel_.lock_stage();
        const std::size_t pushed =
            channel_.push_taken(*channel_.lock_state_after(staged), items_, places);
        is_closed_ = pushed == 0;
        items_ = items_.subspan(pushed);
        sent_ += pushed;
      }
      return sent_ != 0 || is_done();
    }

    std::expected<std::size_t, SendStatus> take() {
      if (is_closed_) return std::unexpected(SendStatus::Closed);
      return std::exchange(sent_, 0);
    }

    bool is_done() const { return items_.empty() || is_closed_; }

    /// Gives up the first item that has not gone, which stays in `items`. The place it would have
    /// had goes on at the next poll.
    void skip_first() {
      if (!items_.empty()) items_ = items_.subspan(1);
      if (items_.empty()) claim_.leave();
    }

   private:
    detail::Channel<T, Store>& channel_;
    std::span<T> items_;
    Room::Claim claim_;
    std::size_t sent_ = 0;
    bool is_closed_ = false;
  };

  /// Yields false if the channel is closed. Cancelling it drops the item unsent and passes the
  /// place it was given, if any, on to the next in line.
  class [[nodiscard]] Send {
   public:
    Send(detail::Channel<T, Store>& channel, T item) : channel_(channel), item_(std::move(item)) {}
    Send(Send&& other) noexcept : channel_(other.channel_), item_(std::move(other.item_)) {}

    /// The item, from a send that yielded false or that is given up while it waits, for example
    /// after a time-out. It ends the send as cancelling it would, so it is not polled again.
    T take_back() {
      waiting_.reset();
      return std::move(item_);
    }

    bool poll() {
      if (!waiting_) {
        // Only this first try can gather in a stage; a send that waits enters as it is given room.
        status_ = channel_.push_now(item_);
        if (status_ != SendStatus::Full) return true;
        waiting_.emplace(channel_, std::span(&item_, 1));
      }
      if (!waiting_->poll()) return false;
      status_ = waiting_->take() ? SendStatus::Sent : SendStatus::Closed;
      return true;
    }

    bool take() { return status_ == SendStatus::Sent; }

   private:
    detail::Channel<T, Store>& channel_;
    T item_;
    SendStatus status_ = SendStatus::Full;
    std::optional<SendSome> waiting_;
  };

  explicit Sender(std::shared_ptr<detail::Channel<T, Store>> channel)
      : channel_(std::move(channel)) {}

  Send send(T item) const { return {*channel_, std::move(item)}; }
  SendSome send_some(std::span<T> items) const { return {*channel_, items}; }

  SendStatus try_send(T item) const {
    auto staged = channel_->lock_stage();
    auto state = channel_->lock_state_after(staged);
    return channel_->try_push(*state, item);
  }

  /// Sends as a send's first poll does, without waiting: unless it is sent, `item` stays.
  SendStatus try_send_now(T& item) const { return channel_->push_now(item); }

  /// Moves the first of `items` into the channel, as many as there is room for, under one lock.
  /// Yields how many went, or `Closed`.
  std::expected<std::size_t, SendStatus> try_send_some(std::span<T> items) const {
    auto staged = channel_->lock_stage();
    auto state = channel_->lock_state_after(staged);
    if (state->closed) return std::unexpected(SendStatus::Closed);
    return channel_->push_taken(*state, items, channel_->room.try_take_held(items.size()));
  }

  /// Sends without waiting and closes the channel in the same step.
  SendStatus try_send_last(T item) const {
    auto staged = channel_->lock_stage();
    auto state = channel_->lock_state_after(staged);
    const SendStatus status = channel_->try_push(*state, item);
    channel_->close(*state);
    return status;
  }

  /// Closes the channel as if every sender had gone. Waiting senders fail.
  void close() const { channel_->close_sending(); }

  /// Whether the receiving side has gone, and a wait for that moment.
  bool is_abandoned() const { return channel_->abandoned.is_set(); }
  Latch::Wait abandoned() const { return channel_->abandoned.wait(); }

 private:
  friend class SendingEnd;

  std::shared_ptr<detail::Channel<T, Store>> channel_;
};

/// A sender of any channel, for what needs no item: closing it and watching its receivers. A copy
/// counts as a sender, as a copy of the `Sender` does.
class SendingEnd {
 public:
  // Implicit, as a sender of any channel is one.
  template <class T, class Store>
  SendingEnd(const Sender<T, Store>& sender) : channel_(sender.channel_) {}  // NOLINT
  template <class T, class Store>
  SendingEnd(Sender<T, Store>&& sender) : channel_(std::move(sender.channel_)) {}  // NOLINT

  void close() const { channel_->close_sending(); }
  bool is_abandoned() const { return channel_->abandoned.is_set(); }

 private:
  std::shared_ptr<detail::ChannelBase> channel_;
};

template <class T, class Store = ItemQueue<T>>
class Receiver {
 public:
  /// Yields the next item, or nothing once the channel is closed and empty. It can be polled again
  /// after `take`. Cancelling it takes no item and passes a wake-up on to the next receiver.
  class [[nodiscard]] Recv {
   public:
    explicit Recv(detail::Channel<T, Store>& channel) : channel_(channel) {}
    Recv(Recv&&) = default;
    ~Recv() {
      if (!waiter_.is_idle()) channel_.stop_receiving(waiter_);
    }

    bool poll() {
      if (waiter_.is_queued()) return false;
      return channel_.try_take(item_, &waiter_);
    }

    std::optional<T> take() { return std::exchange(item_, std::nullopt); }

   private:
    detail::Channel<T, Store>& channel_;
    std::optional<T> item_;
    Waiter waiter_;
  };

  /// Appends up to `limit` items to `into` under one lock, waiting for at least one. All the items
  /// it takes but the first keep their places until the receiver calls `release` for them, so that
  /// what the receiver holds in hand counts as one item, as after a plain receive. Yields false
  /// once the channel is closed and empty. Cancelling it takes nothing and passes a wake-up on. It
  /// takes no item that a receive has buffered, so a channel is drained by one or the other.
  class [[nodiscard]] RecvSome {
   public:
    using Batch = typename Store::Batch;

    RecvSome(detail::Channel<T, Store>& channel, Batch& into, std::size_t limit)
        : channel_(channel), into_(into), limit_(limit), had_(into.size()) {}
    RecvSome(RecvSome&&) = default;
    ~RecvSome() {
      if (!waiter_.is_idle()) channel_.stop_receiving(waiter_);
    }

    bool poll() {
      if (waiter_.is_queued()) return false;
      {
        auto state = channel_.state.lock();
        state->waiting_receivers.remove(waiter_);
        if (state->items.take_some(limit_, into_) == 0) {
          if (state->closed) return true;
          state->waiting_receivers.push(waiter_);
          return false;
        }
        channel_.room.give_back_held(1);
        channel_.room.hurry_held(state->items.size());
      }
      return true;
    }

    bool take() { return into_.size() != had_; }

   private:
    detail::Channel<T, Store>& channel_;
    Batch& into_;
    std::size_t limit_;
    std::size_t had_;
    Waiter waiter_;
  };

  explicit Receiver(std::shared_ptr<detail::Channel<T, Store>> channel)
      : channel_(std::move(channel)) {}

  Recv recv() const { return Recv(*channel_); }
  std::optional<T> try_recv() const {
    std::optional<T> item;
    channel_->try_take(item, nullptr);
    return item;
  }

  RecvSome recv_some(typename Store::Batch& into, std::size_t limit) const {
    return {*channel_, into, limit};
  }

  /// Gives back the places of `count` items that `recv_some` took.
  void release(std::size_t count) const { channel_->room.give_back(count); }

  /// True once nothing more can be sent; items may remain.
  bool is_closed() const { return channel_->state.lock()->closed; }

  /// Closes the channel as if every receiver had gone.
  void close() const { channel_->close_receiving(); }

 private:
  std::shared_ptr<detail::Channel<T, Store>> channel_;
};

/// A channel that holds `capacity` items, and at least one. A receive that finds nothing buffered
/// takes up to `receive_batch` items at once.
template <class T, class Store = ItemQueue<T>>
std::pair<Sender<T, Store>, Receiver<T, Store>> channel(std::size_t capacity,
                                                        std::size_t receive_batch = 1,
                                                        Staging staging = Staging::None) {
  using Channel = detail::Channel<T, Store>;
  auto shared = std::make_shared<Channel>(capacity == 0 ? 1 : capacity, receive_batch, staging);
  return {Sender<T, Store>(detail::counted_end(shared, &Channel::close_sending)),
          Receiver<T, Store>(detail::counted_end(shared, &Channel::close_receiving))};
}

}  // namespace tarnel::async
