#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "async/guarded.hpp"
#include "async/poll.hpp"
#include "async/time.hpp"

namespace tarnel::async {

/// The places of a bounded store, kept for whoever fills it. Items come and go in the store; the
/// room only counts the places they take.
///
/// Places are taken without waiting while nobody waits for them. Whoever finds too few waits in one
/// line with a `Claim`, and while anyone waits, freed places go only to the line: a taker that
/// comes later finds none, so nobody is overtaken.
///
/// The line is served in turns: each claim in turn is given places, and then the next. A turn is
/// one place while places come slowly, so that a claim waits for at most one freed place for each
/// claim ahead of it, whatever the pace at which places are given back. While each round of the
/// line lasts less than `fast_round`, a turn doubles, up to the most that the room was made with,
/// so that a claimant pays one wake-up for many; once a round lasts `slow_round`, turns are one
/// place again. A claim keeps its place in the line until it has all it asked for, and what it was
/// given is its own until it takes it.
///
/// A claim is woken by the first place it is given since it last took, through
/// `Waker::wake_after_turn`: places given back in a task reach a claimant of another worker once
/// that task's turn ends, so the claimant pays one wake-up for all that the turn freed for it.
/// Outside a task, the wake is at once. A long turn must not leave the store empty meanwhile, so a
/// store tells the room, through `hurry_held`, how many items it holds after each receive: once
/// that is fewer than the places that claims were given and have not taken, the running task's
/// turn ends at its next wait, which wakes those claims or lets them run beside it.
///
/// Cancelling a claim passes the places that it was given and did not take to the next in line.
/// Closing the room wakes every claim; from then on nothing is taken or given, and places already
/// taken may still be given back, which does nothing.
///
/// The count and the line are guarded by one lock. A store that guards its items with a lock of its
/// own can lend it to the room, and then take and give back places with the `_held` calls while it
/// holds that lock: a place then costs it nothing that storing the item does not cost already.
class Room {
 public:
  /// A run of places that one task waits for, in line. It is always used by the same task, which
  /// does not hold the room's lock when it calls.
  class Claim {
   public:
    explicit Claim(Room& room) : room_(room) {}
    Claim(const Claim&) = delete;
    ~Claim() { leave(); }

    /// The claim now wants `wanted` places in all. Yields as many as it can have now, up to that:
    /// free places if it is not in line, and else what it was given. For any that it still lacks
    /// it keeps its place in line, or joins at the back, and its task is woken when it is given
    /// more or the room closes. What it was given beyond `wanted` goes on to the next in line.
    /// Yields nothing once the room is closed.
    std::size_t take(std::size_t wanted);

    /// Leaves the line, as cancelling does: what it was given and did not take goes on.
    void leave();

   private:
    friend class Room;

    /// Wakes the claimant, once for each run of places that it has not taken yet.
    void wake();

    Room& room_;
    bool has_joined_ = false;  // Only the owner reads and writes it: whether it may be in line.
    // Guarded by the room's lock:
    Claim* previous_ = nullptr;
    Claim* next_ = nullptr;
    Waker waker_;
    std::size_t wanted_ = 0;     // Places it waits for, those it was given included.
    std::size_t given_ = 0;      // Places it was given and has not taken.
    std::size_t this_turn_ = 0;  // Places it was given in its turn so far.
    bool is_in_line_ = false;
    bool is_woken_ = false;
  };

  static constexpr Duration fast_round = 25ms;
  static constexpr Duration slow_round = 100ms;

  /// A room with a lock of its own.
  explicit Room(std::size_t capacity, std::size_t most_in_a_turn = 64)
      : Room(capacity, own_lock_, most_in_a_turn) {}

  /// A room guarded by `lock`, which outlives it.
  Room(std::size_t capacity, ShortMutex& lock, std::size_t most_in_a_turn = 64)
      : lock_(lock), most_in_a_turn_(most_in_a_turn), free_(capacity) {}
  Room(const Room&) = delete;

  /// Takes up to `wanted` free places at once, and yields how many. None while anyone waits or
  /// once the room is closed.
  std::size_t try_take(std::size_t wanted) {
    const std::scoped_lock held(lock_);
    return try_take_held(wanted);
  }

  /// Any thread may call this.
  void give_back(std::size_t count) {
    if (count == 0) return;
    const std::scoped_lock held(lock_);
    give_back_held(count);
  }

  void close() {
    const std::scoped_lock held(lock_);
    close_held();
  }

  /// The same three, for a caller that holds the room's lock. Taking and giving back are inline,
  /// since a store that lends its lock calls them for every item.
  std::size_t try_take_held(std::size_t wanted) {
    if (line_.first != nullptr || is_closed()) return 0;
    const std::size_t taken = std::min(free_, wanted);
    free_ -= taken;
    return taken;
  }
  void give_back_held(std::size_t count) {
    free_ += count;
    if (line_.first != nullptr) serve();
  }
  void close_held();

  /// After a receive from the store, which now holds `stored` items, by a caller that holds the
  /// room's lock. Fewer than the places that claims were given and have not taken, and the running
  /// task's turn ends at its next wait.
  void hurry_held(std::size_t stored) {
    if (stored < promised_) budget::remaining = 0;
  }

  bool is_closed() const { return is_closed_.load(std::memory_order_acquire); }

 private:
  struct Line {
    Claim* first = nullptr;
    Claim* last = nullptr;
    std::size_t length = 0;
    std::size_t turn = 1;          // Places in a turn.
    std::size_t turns_so_far = 0;  // Turns ended since the round began.
    Instant round_began{};

    void push_back(Claim& claim);
    void remove(Claim& claim);
    /// Sends the front, whose turn is over, to the back if it still lacks places, and times the
    /// round once each claim has had a turn.
    void end_turn(Instant now, std::size_t most_in_a_turn);
  };

  /// Hands the free places round the line.
  void serve();

  ShortMutex own_lock_;  // Unused by a room that was lent a lock.
  ShortMutex& lock_;
  const std::size_t most_in_a_turn_;
  // Guarded by `lock_`:
  std::size_t free_;
  std::size_t promised_ = 0;  // Places given to claims and not taken.
  Line line_;
  std::atomic<bool> is_closed_ = false;  // Set under `lock_`; read anywhere.
};

}  // namespace tarnel::async
