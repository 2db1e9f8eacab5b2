#include "async/room.hpp"

#include <algorithm>

namespace tarnel::async {

// Every place crosses between threads with the store's own lock, which orders the items, so the
// count needs no order of its own but its single total order of changes. `blocked` is set, read and
// cleared on the same word as the count, so a give-back either sees it and takes the lock or adds
// places that the next `serve` sees.

std::size_t Room::try_take(std::size_t wanted) {
  std::size_t word = word_.load(std::memory_order_relaxed);
  while ((word & blocked) == 0) {
    const std::size_t taken = std::min(word / one, wanted);
    if (taken == 0) return 0;
    if (word_.compare_exchange_weak(word, word - taken * one, std::memory_order_relaxed)) {
      return taken;
    }
  }
  return 0;
}

void Room::give_back(std::size_t count) {
  if (count == 0) return;
  std::size_t word = word_.load(std::memory_order_relaxed);
  while ((word & blocked) == 0) {
    if (word_.compare_exchange_weak(word, word + count * one, std::memory_order_relaxed)) return;
  }
  auto line = line_.lock();
  word_.fetch_add(count * one, std::memory_order_relaxed);
  serve(*line);
}

void Room::close() {
  auto line = line_.lock();
  line->is_closed = true;
  word_.fetch_or(blocked | closed, std::memory_order_release);
  for (Claim* claim = line->first; claim != nullptr; claim = claim->next_) claim->waker_.wake();
}

void Room::serve(Line& locked) {
  if (locked.is_closed) return;
  // Blocked while anyone waits, so the count read here is the count handed out.
  const std::size_t free = word_.load(std::memory_order_relaxed) / one;
  std::size_t handed = 0;
  if (free != 0 && locked.first != nullptr) {
    const Instant now = Clock::now();
    if (now - locked.round_began >= slow_round) locked.turn = 1;
    while (handed < free && locked.first != nullptr) {
      Claim& front = *locked.first;
      const std::size_t lacking = front.wanted_ - front.given_;
      // Alone in line, a claim needs no turns.
      const std::size_t turn_left =
          front.next_ == nullptr ? lacking : locked.turn - std::min(locked.turn, front.this_turn_);
      const std::size_t given = std::min({free - handed, lacking, turn_left});
      front.given_ += given;
      front.this_turn_ += given;
      handed += given;
      if (given != 0) front.wake();
      if (given == lacking || given == turn_left) locked.end_turn(now, most_in_a_turn_);
    }
  }
  if (handed != 0) word_.fetch_sub(handed * one, std::memory_order_relaxed);
  if (locked.first == nullptr) word_.fetch_and(~blocked, std::memory_order_relaxed);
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
  std::size_t taken = 0;
  if (!has_joined_) {
    taken = room_.try_take(wanted);
    if (taken == wanted) return taken;
    wanted -= taken;
  }
  auto line = room_.line_.lock();
  if (line->is_closed) {
    line->remove(*this);
    has_joined_ = false;
    return taken;
  }
  if (!std::exchange(has_joined_, true)) {
    given_ = 0;
    line->push_back(*this);
    // Places given back before the room was blocked are seen by the `serve` below.
    room_.word_.fetch_or(blocked, std::memory_order_relaxed);
  }
  const std::size_t passed_on = given_ - std::min(given_, wanted);
  room_.word_.fetch_add(passed_on * one, std::memory_order_relaxed);
  given_ -= passed_on;
  wanted_ = wanted;
  // A claim in line always lacks something: `serve` relies on it.
  if (given_ == wanted_) {
    line->remove(*this);
  } else if (!is_in_line_) {
    line->push_back(*this);
  }
  // It runs now, so what it is given meanwhile is its own without a wake-up.
  is_woken_ = true;
  room_.serve(*line);
  const std::size_t kept = std::exchange(given_, 0);
  wanted_ -= kept;
  waker_ = Waker::current();
  is_woken_ = false;
  if (wanted_ == 0) {
    has_joined_ = false;
    line->remove(*this);
    room_.serve(*line);
  }
  return taken + kept;
}

void Room::Claim::leave() {
  if (!std::exchange(has_joined_, false)) return;
  auto line = room_.line_.lock();
  line->remove(*this);
  room_.word_.fetch_add(std::exchange(given_, 0) * one, std::memory_order_relaxed);
  wanted_ = 0;
  room_.serve(*line);
}

void Room::Claim::wake() {
  if (!std::exchange(is_woken_, true)) waker_.wake_after_turn();
}

}  // namespace tarnel::async
