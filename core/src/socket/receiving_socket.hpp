#pragma once

#include "socket/pattern_socket.hpp"
#include "socket/patterns/incoming_orchestrator.hpp"

namespace tarnel {

/// A pattern that queues the complete messages of all its peers, as `QItem`s, for the application.
template <class QItem>
class ReceivingSocket : public PatternSocket {
 public:
  explicit ReceivingSocket(std::shared_ptr<SocketCore> core)
      : PatternSocket(std::move(core)),
        orchestrator_(handle_, core_->option(&SocketOptions::rcvhwm), core_->closing) {}

  Task<Result<Msg>> recv() override {
    TARNEL_CO_TRY(check_running());
    co_return co_await orchestrator_.recv_message(core_->hot_options().rcvtimeo(),
                                                  Transform(*this));
  }

  Task<Result<Frames>> recv_multipart() override {
    TARNEL_CO_TRY(check_running());
    auto item = co_await orchestrator_.recv_logical_message(core_->hot_options().rcvtimeo());
    TARNEL_CO_TRY(item);
    co_return transform_qitem_to_app_frames(std::move(*item));
  }

  /// Messages before one that the pattern fails on are queued; those after it are dropped.
  Task<Result<>> handle_pipe_event(PipeId pipe_read_id, Command event) override {
    auto* received = std::get_if<PipeMessageReceived>(&event);
    if (!received) co_return {};
    std::vector<QItem> items;
    items.reserve(received->messages.size());
    const Result<> processed = process_incoming_messages(pipe_read_id, received->messages, items);
    // Items that fit are queued without starting a coroutine.
    const auto queued = orchestrator_.try_queue_items(items);
    TARNEL_CO_TRY(queued);
    if (received->hand_off != nullptr) received->hand_off->handed_on(*queued);
    if (*queued < items.size()) {
      const std::span<QItem> waiting = std::span(items).subspan(*queued);
      TARNEL_CO_TRY(co_await orchestrator_.queue_items(pipe_read_id, waiting, received->give_up,
                                                       received->hand_off));
    }
    co_return processed;
  }

 protected:
  /// What to queue for a complete message; nothing drops it.
  virtual Result<std::optional<QItem>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                                     Frames frames) = 0;

  /// Adds to `items` what to queue for the messages that arrived together from one pipe, in order,
  /// each as `process_incoming_zmtp_message` says, until the first error, which it yields.
  virtual Result<> process_incoming_messages(PipeId pipe_read_id, std::span<Frames> messages,
                                             std::vector<QItem>& items) {
    for (Frames& message : messages) {
      auto item = process_incoming_zmtp_message(pipe_read_id, std::move(message));
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item) items.push_back(std::move(**item));
    }
    return {};
  }

  /// What the application receives for an item. It runs as the item leaves the queue.
  virtual Frames transform_qitem_to_app_frames(QItem item) {
    if constexpr (std::same_as<QItem, Frames>) {
      return item;
    } else {
      return std::move(item.frames);
    }
  }

  /// `process_command` for a pattern that closes its queue on `Stop`.
  bool close_queue_on_stop(const Command& command) {
    const bool is_stop = std::holds_alternative<Stop>(command);
    if (is_stop) orchestrator_.close();
    return is_stop;
  }

  IncomingMessageOrchestrator<QItem> orchestrator_;

 private:
  class Transform {
   public:
    explicit Transform(ReceivingSocket& socket) : socket_(socket) {}
    Frames operator()(QItem item) const {
      return socket_.transform_qitem_to_app_frames(std::move(item));
    }

   private:
    ReceivingSocket& socket_;
  };
};

}  // namespace tarnel
