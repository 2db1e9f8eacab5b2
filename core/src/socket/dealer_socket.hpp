#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "socket/dealer_outbound.hpp"
#include "socket/patterns/framing.hpp"
#include "socket/receiving_socket.hpp"

namespace tarnel {

/// The message that `send` is collecting. Its end, however it comes, releases those that wait.
struct DealerSendTransaction {
  DealerSendTransaction() = default;
  DealerSendTransaction(const DealerSendTransaction&) = delete;
  ~DealerSendTransaction() { completion_notifier->set(); }

  Frames frames;
  std::shared_ptr<async::Latch> completion_notifier = std::make_shared<async::Latch>();
};

/// Sends each message to one peer, in round robin, and receives from all. Messages that no peer can
/// take wait in a queue of SNDHWM, and leave in the order in which they were sent.
class DealerSocket final : public ReceivingSocket<Frames> {
 public:
  explicit DealerSocket(std::shared_ptr<SocketCore> core);
  ~DealerSocket() override { processor_task_.abort(); }

  Task<Result<>> connect(std::string endpoint) override;
  Task<Result<>> send(Msg msg) override;

  /// Waits for a message that `send` has begun.
  Task<Result<>> send_multipart(Frames frames) override;

  Task<Result<>> set_pattern_option(std::int32_t option, std::string value) override;
  Task<Result<std::string>> get_pattern_option(std::int32_t option) override;
  Task<Result<bool>> process_command(Command command) override;
  Task<> pipe_attached(PipeId pipe_read_id, PipeId pipe_write_id,
                       std::optional<Blob> peer_identity) override;
  Task<> update_peer_identity(PipeId pipe_read_id, std::optional<Blob> identity) override;
  Task<> pipe_detached(PipeId pipe_read_id) override;

 private:
  Result<std::optional<Frames>> process_incoming_zmtp_message(PipeId pipe_read_id,
                                                              Frames frames) override;

  /// The transaction, once `frame` completes it; null until then.
  Result<std::unique_ptr<DealerSendTransaction>> add_to_transaction(Msg frame);
  std::shared_ptr<async::Latch> open_transaction() const;

  Frames prepare_full_multipart_send_sequence(Frames frames) const;
  /// Where a message comes from: `send` collected it and gave it its envelope, or the caller
  /// handed it over whole, and it waits for any message that `send` has begun.
  enum class Origin : std::uint8_t { Collected, Whole };

  /// One coroutine for the whole of a send, so that a message that a peer takes at once costs no
  /// more frames than it needs.
  Task<Result<>> send_logical_message(Frames frames, Origin origin);
  Task<Result<>> queue_message_or_error(Frames frames, TimeLimit sndtimeo);

  std::shared_ptr<DealerOutbound> outbound_;
  async::JoinHandle processor_task_;
  Guarded<std::unique_ptr<DealerSendTransaction>> send_transaction_;
  // Whether the slot holds a transaction, stored under its lock, so that a whole message, which
  // asks for every send, takes the lock only while one is open.
  std::atomic<bool> has_open_transaction_ = false;
  FramingTable framing_table_{dealer_auto_encode, dealer_auto_decode};
};

}  // namespace tarnel
