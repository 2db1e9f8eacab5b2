#pragma once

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
/// Outside a task, the wake is at once.
///
/// Cancelling a claim passes the places that it was given and did not take to the next in line.
/// Closing the room wakes every claim; from then on nothing is taken or given, and places already
/// taken may still be given back, which does nothing.
///
/// While nobody waits, taking places and giving them back take no lock.
class Room {
 public:
  /// A run of places that one task waits for, in line. It is always used by the same task.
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

  explicit Room(std::size_t capacity, std::size_t most_in_a_turn = 64)
      : most_in_a_turn_(most_in_a_turn), word_(capacity * one) {}
  Room(const Room&) = delete;

  /// Takes up to `wanted` free places at once, and yields how many. None while anyone waits or
  /// once the room is closed.
  std::size_t try_take(std::size_t wanted);

  /// Any thread may call this.
  void give_back(std::size_t count);

  void close();
  bool is_closed() const { return (word_.load(std::memory_order_acquire) & closed) != 0; }

 private:
  /// In `word_`: set while anyone waits or the room is closed. Then only the holder of the lock
  /// changes the count, and nobody takes a place without it.
  static constexpr std::size_t blocked = 1;
  /// In `word_`, with `blocked`: the room is closed.
  static constexpr std::size_t closed = 2;
  /// In `word_`: one free place.
  static constexpr std::size_t one = 4;

  struct Line {
    Claim* first = nullptr;
    Claim* last = nullptr;
    std::size_t length = 0;
    std::size_t turn = 1;          // Places in a turn.
    std::size_t turns_so_far = 0;  // Turns ended since the round began.
    Instant round_began{};
    bool is_closed = false;

    void push_back(Claim& claim);
    void remove(Claim& claim);
    /// Sends the front, whose turn is over, to the back if it still lacks places, and times the
    /// round once each claim has had a turn.
    void end_turn(Instant now, std::size_t most_in_a_turn);
  };

  /// Hands the free places round the line, and unblocks the room once nobody waits.
  void serve(Line& locked);

  const std::size_t most_in_a_turn_;
  std::atomic<std::size_t> word_;  // The free places, times `one`, and the two flags.
  Guarded<Line> line_;
};

}  // namespace tarnel::async
