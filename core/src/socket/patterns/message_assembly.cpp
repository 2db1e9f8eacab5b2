/*
 * Splits received messages into single frames and gathers sent frames into whole messages. On the
 * receiving side `start` gives out the first frame and stores the rest, which `next` hands over
 * one by one. On the sending side `add` collects frames until one without MORE completes the
 * message.
 */
#include "socket/patterns/message_assembly.hpp"

#include <iterator>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::patterns::incoming_orchestrator";

}  // namespace

Msg RecvFramesBuffer::start(Frames message) {
  if (message.empty()) {
    TARNEL_WARN(
        "recv_message: Transformed QItem resulted in empty app_frames. Returning empty Msg.")
        .with("handle", handle_);
    return {};
  }
  auto frames = frames_.lock();
  // This replaces any frames left from before: for [A, B, C] it stores B and C, and A is returned.
  frames->assign(std::move_iterator(message.begin() + 1), std::move_iterator(message.end()));
  holds_frames_.store(!frames->empty(), std::memory_order_relaxed);
  return std::move(message.front());
}

std::optional<Msg> RecvFramesBuffer::next() {
  if (!holds_frames_.load(std::memory_order_relaxed)) return std::nullopt;
  auto frames = frames_.lock();
  if (frames->empty()) return std::nullopt;
  Msg frame = std::move(frames->front());
  frames->pop_front();
  // MORE is set from what remains, whatever the frame carried before.
  frame.set_more(!frames->empty());
  holds_frames_.store(!frames->empty(), std::memory_order_relaxed);
  return frame;
}

bool RecvFramesBuffer::abandon() {
  if (!clear()) return false;
  TARNEL_WARN("recv_logical_message called while recv_message buffer was active. Clearing buffer.")
      .with("handle", handle_);
  return true;
}

void RecvFramesBuffer::reset() {
  if (!clear()) return;
  TARNEL_TRACE("Orchestrator: Resetting current_recv_frames_buffer.").with("handle", handle_);
}

bool RecvFramesBuffer::clear() {
  if (!holds_frames_.load(std::memory_order_relaxed)) return false;
  auto frames = frames_.lock();
  // Checked again under the lock, since another thread may have taken the last frame after the
  // unlocked look.
  if (frames->empty()) return false;
  frames->clear();
  holds_frames_.store(false, std::memory_order_relaxed);
  return true;
}

Result<> may_hold(std::size_t held, const Msg& frame) {
  // A final frame passes even at the limit: with 10240 held, one without MORE still completes the
  // message.
  if (frame.is_more() && held >= max_held_frames) return fail(ZmqError::ResourceLimitReached);
  return {};
}

Result<std::optional<Frames>> SendFramesBuffer::add(Msg frame) {
  auto frames = frames_.lock();
  if (auto room = may_hold(frames->size(), frame); !room) {
    frames->clear();
    return std::unexpected(std::move(room.error()));
  }
  frames->push_back(std::move(frame));
  if (frames->back().is_more()) return std::nullopt;
  return std::exchange(*frames, {});
}

}  // namespace tarnel
