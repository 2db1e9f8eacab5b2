#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "sessionx/protocol_handler.hpp"
#include "socket/isocket.hpp"
#include "throttle.hpp"

namespace tarnel {

/// A message that grows beyond either of these before its last frame ends the connection.
inline constexpr std::size_t max_unfinished_message_bytes = std::size_t{1} << 30;
inline constexpr std::size_t max_unfinished_message_frames = std::size_t{1} << 20;

/// The two directions of an operational session. Each is a coroutine that the session's task polls
/// as a branch of its select, so neither can hold up the other.
class DataPath {
 public:
  DataPath(Handle sca_handle, Handle socket_handle, bool is_server,
           ZmtpProtocolHandlerX& protocol_handler, ISocket& socket_logic, ScaInitializePipes pipes);
  DataPath(const DataPath&) = delete;
  /// Drops what the pipe holds and the frames of a message that is not whole.
  ~DataPath();

  PipeId core_pipe_read_id() const { return core_pipe_read_id_; }

  /// Completes once the pattern object knows the peer.
  async::Latch::Wait admitted() const { return admitted_->wait(); }

  /// Hands whole messages to the pattern object, all those that arrived together at once. Yields
  /// the error that ends the reading. Cancelling it leaves a delivery that was under way to
  /// `finish_delivery`.
  Task<ZmqError> run_inbound();

  /// Hands on what the reading was cancelled with, so that every message that arrived whole is
  /// queued or dropped with a warning by the pattern object, never lost unseen. Those that find no
  /// room within a second in all are dropped.
  Task<> finish_delivery();

  /// Writes messages and heartbeats. Succeeds once the pipe has closed and the peer has taken
  /// everything that was in it.
  Task<Result<>> run_outbound();

  /// The whole frames of a message whose last frame has not come.
  std::size_t unfinished_frames() const { return unfinished_frames_; }

  /// Drops what the pipe holds and fails further sends.
  void close_pipe() { rx_from_core_.close(); }

 private:
  struct Batch {
    std::vector<Frames> messages;
    bool should_yield = false;
    bool is_last = false;
  };

  /// The most whole messages that one delivery carries.
  static constexpr std::size_t delivery_limit = 256;

  /// How long the messages of a stopped session may wait for room, all together.
  static constexpr Duration stopped_delivery_limit = 1s;

  Result<> handle_incoming_from_network(Msg frame);
  void start_delivery();
  /// Whether there are messages, or the start of one, that the pattern has not been given.
  bool has_news() const;
  /// Adds a data frame to the message being read, which joins `arrived_` once it is whole.
  void accumulate_pipe_frame(Msg frame);
  /// Drops the frames of a message that did not become whole.
  void clear_pipe_state();
  Task<Result<>> deliver();
  Result<> count_towards_message(const Msg& frame);
  void gather(PipeReceiver::Recv& next, Batch& batch);

  Handle sca_handle_;
  Handle socket_handle_;
  ZmtpProtocolHandlerX& protocol_handler_;
  ISocket& socket_logic_;
  PipeId core_pipe_read_id_;
  PipeReceiver rx_from_core_;
  std::shared_ptr<async::Latch> admitted_;
  AdaptiveThrottle throttle_;
  std::size_t unfinished_frames_ = 0;
  std::size_t unfinished_bytes_ = 0;
  Frames unfinished_;  // The frames of the message being read.
  bool is_unfinished_announced_ = false;
  std::vector<Frames> arrived_;             // Whole messages not handed on yet.
  bool is_beside_socket_;                   // Whether this session runs on its socket's worker.
  async::CancellationToken give_up_;        // Cancelled once a stopped session's second has passed.
  std::optional<Task<Result<>>> delivery_;  // Borrows the members above, so it is declared last.
};

}  // namespace tarnel
