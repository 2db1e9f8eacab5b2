/*
 * Shares out a counted stock of places: straight from `free_` while nobody waits, otherwise in
 * turns round a line that links the claims themselves. `serve` moves places from `free_` to a
 * claim's `given_` and adds them to `promised_`; the owner's next `take` collects them, and
 * `leave` returns them to `free_`. Whatever frees places while claims wait has to call `serve`,
 * under the same lock.
 */
#include "async/room.hpp"

#include <algorithm>

namespace tarnel::async {

void Room::close_held() {
  is_closed_.store(true, std::memory_order_release);
  for (Claim* claim = line_.first; claim != nullptr; claim = claim->next_) claim->waker_.wake();
}

void Room::serve() {
  if (free_ == 0 || line_.first == nullptr || is_closed()) return;
  const Instant now = Clock::now();
  // A turn grown long in quick rounds drops to one place as soon as the current round has become
  // slow, not only when it ends.
  if (now - line_.round_began >= slow_round) line_.turn = 1;
  while (free_ != 0 && line_.first != nullptr) {
    Claim& front = *line_.first;
    const std::size_t lacking = front.wanted_ - front.given_;
    // Alone in line, a claim needs no turns.
    const std::size_t turn_left =
        front.next_ == nullptr ? lacking : line_.turn - std::min(line_.turn, front.this_turn_);
    // With turns of 4 places, a front given 3 this turn and lacking 5 gets 1 more, then goes
    // behind the others. If the free places run out first, it stays in front and `this_turn_`
    // keeps the count.
    const std::size_t given = std::min({free_, lacking, turn_left});
    front.given_ += given;
    front.this_turn_ += given;
    free_ -= given;
    promised_ += given;
    if (given != 0) front.wake();
    if (given == lacking || given == turn_left) line_.end_turn(now, most_in_a_turn_);
  }
}

void Room::Line::push_back(Claim& claim) {
  if (first == nullptr) {
    turns_so_far = 0;
    round_began = Clock::now();
  }
  claim.previous_ = last;
  claim.next_ = nullptr;
  (last != nullptr ? last->next_ : first) = &claim;
  last = &claim;
  claim.is_in_line_ = true;
  ++length;
}

void Room::Line::remove(Claim& claim) {
  if (!claim.is_in_line_) return;
  (claim.previous_ != nullptr ? claim.previous_->next_ : first) = claim.next_;
  (claim.next_ != nullptr ? claim.next_->previous_ : last) = claim.previous_;
  claim.is_in_line_ = false;
  claim.this_turn_ = 0;
  --length;
}

void Room::Line::end_turn(Instant now, std::size_t most_in_a_turn) {
  Claim& served = *first;
  remove(served);
  if (served.given_ < served.wanted_) push_back(served);
  if (++turns_so_far < length) return;
  const Duration round = now - round_began;
  if (round < fast_round) turn = std::min(2 * turn, most_in_a_turn);
  if (round >= slow_round) turn = 1;
  turns_so_far = 0;
  round_began = now;
}

std::size_t Room::Claim::take(std::size_t wanted) {
  const std::scoped_lock held(room_.lock_);
  Line& line = room_.line_;
  std::size_t taken = 0;
  if (!has_joined_) {
    taken = room_.try_take_held(wanted);
    if (taken == wanted) return taken;
    wanted -= taken;
  }
  if (room_.is_closed()) {
    line.remove(*this);
    has_joined_ = false;
    // What it was given is nobody's now, and no longer waits to be filled.
    room_.promised_ -= std::exchange(given_, 0);
    return taken;
  }
  if (!std::exchange(has_joined_, true)) {
    given_ = 0;
    line.push_back(*this);
  }
  // Asking for less than it was given frees the surplus for `serve`: given 5 and now wanting 3, it
  // passes on 2 and leaves the line.
  const std::size_t passed_on = given_ - std::min(given_, wanted);
  room_.free_ += passed_on;
  room_.promised_ -= passed_on;
  given_ -= passed_on;
  wanted_ = wanted;
  // A claim in line always lacks something: `serve` relies on it.
  if (given_ == wanted_) {
    line.remove(*this);
  } else if (!is_in_line_) {
    line.push_back(*this);
  }
  // It runs now, so what it is given meanwhile is its own without a wake-up.
  is_woken_ = true;
  room_.serve();
  const std::size_t kept = std::exchange(given_, 0);
  room_.promised_ -= kept;
  wanted_ -= kept;
  waker_ = Waker::current();
  is_woken_ = false;
  if (wanted_ == 0) {
    has_joined_ = false;
    line.remove(*this);
    room_.serve();
  }
  return taken + kept;
}

void Room::Claim::leave() {
  // Still set for a claim that was given all it wanted and so left the line: its uncollected
  // places must go back too.
  if (!std::exchange(has_joined_, false)) return;
  const std::scoped_lock held(room_.lock_);
  room_.line_.remove(*this);
  room_.free_ += given_;
  room_.promised_ -= std::exchange(given_, 0);
  wanted_ = 0;
  room_.serve();
}

void Room::Claim::wake() {
  if (!std::exchange(is_woken_, true)) waker_.wake_after_turn();
}

}  // namespace tarnel::async
