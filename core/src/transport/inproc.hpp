#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "context.hpp"
#include "socket/connection_iface.hpp"

// The two halves of one end of an in-process connection. The socket core sets them up.

namespace tarnel {

/// The sending half. A send waits as the send time-out of `socket_options` says.
class InprocConnection final : public ISocketConnection {
 public:
  struct Parts {
    Handle connection_id;
    PipeId local_pipe_write_id_to_peer;
    PipeId local_pipe_read_id_from_peer;
    std::string peer_inproc_name_or_uri;
    Context context;
    InprocPipeSender data_tx_to_peer;
    Monitor monitor_tx;
    std::shared_ptr<const SocketOptions> socket_options;
    Handle binder_core_id;
  };

  explicit InprocConnection(Parts parts) : parts_(std::move(parts)) {}

  std::string fmt() const override;
  Task<Result<>> send_multipart(Frames frames) override;
  Task<std::expected<void, Unsent>> send_or_return(Frames frames) override;
  bool try_send_now(Frames& frames) override;

  /// Tells the monitor and the binder, at the first call only: a socket's final clean-up closes
  /// every in-process connection that is left, closed or not. The caller removes its own records.
  Task<Result<>> close_connection() override;

  Handle get_connection_id() const override { return parts_.connection_id; }

  Handle binder() const { return parts_.binder_core_id; }

 private:
  Result<> outcome_of(const std::expected<bool, async::Interrupted>& sent, TimeLimit limit) const;

  Parts parts_;
  std::atomic<bool> is_closed_ = false;
};

/// The receiving half: it feeds one pipe to a pattern object, all the messages that are waiting at
/// once. Destroying it, run or not, closes the pipe for its senders.
///
/// The messages of a batch keep their places in the pipe until they are handed on, but for one, so
/// a pipe holds its capacity in messages and the reader one more in hand. Each gives its place up
/// as the pattern queues or drops it, so room that the application frees reaches the pipe's
/// senders without waiting for the rest of the batch.
class PipeReaderTask final : public HandOff {
 public:
  PipeReaderTask(InprocPipeReceiver pipe, PipeId pipe_id, std::shared_ptr<ISocket> socket_logic);
  PipeReaderTask(const PipeReaderTask&) = delete;
  ~PipeReaderTask() { pipe_.close(); }

  /// Never completes. While it is polled, it keeps the pipe from filling without delivering
  /// anything: messages are set aside for when the reader runs.
  Task<> set_messages_aside();

  /// Runs until the pipe has closed and drained, or until it is stopped, on the calling task's
  /// worker.
  static PipeReaderHandle spawn(std::unique_ptr<PipeReaderTask> reader);

  void handed_on(std::size_t count) override;

 private:
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
  /// How long a stopped reader waits for room for what it holds.
  static constexpr Duration stopped_delivery_limit = 1s;

  static Task<> run(std::unique_ptr<PipeReaderTask> self);
  static std::vector<Frames> repack(FrameBatch& arrived);
  /// Lets the delivery of what was taken finish, for a second at most.
  Task<> finish(Task<Result<>>& delivery);

  InprocPipeReceiver pipe_;
  PipeId pipe_id_;
  std::shared_ptr<ISocket> socket_logic_;
  FrameBatch set_aside_;
  std::size_t held_ = 0;  // Places in the pipe still kept for messages in hand.
  async::CancellationToken stop_;
  async::CancellationToken give_up_;
};

}  // namespace tarnel
