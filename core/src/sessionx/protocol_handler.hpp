#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/stream.hpp"
#include "protocol/zmtp/greeting.hpp"
#include "security/mechanism.hpp"
#include "sessionx/cork.hpp"
#include "sessionx/heartbeat.hpp"

namespace tarnel {

/// No frame may be larger, in the handshake or after it.
inline constexpr std::size_t max_frame_size = std::size_t{16} << 20;

/// What the handshake has learnt about the peer.
struct HandshakeFindings {
  std::optional<Blob> identity;
  bool identity_is_user_name = false;
  std::optional<std::string> socket_type;
};

/// How the peer's side of a stream ended, as far as reading had come.
struct StreamEnd {
  bool is_reset = false;           ///< A reset or broken connection, rather than an end of stream.
  std::size_t frame_bytes = 0;     ///< What had come of a frame that never came whole.
  std::uint64_t frame_length = 0;  ///< That frame's length, once its header had come; else zero.
};

/// Speaks the protocol on one stream, for the session's task.
///
/// After the handshake, one read and one write may be in progress together. Cancelling a read loses
/// nothing. Cancelling a handshake step or a write leaves the stream fit only for shutdown.
class ZmtpProtocolHandlerX {
 public:
  ZmtpProtocolHandlerX(Handle handle, bool is_server, async::Stream stream,
                       std::shared_ptr<const ZmtpEngineConfig> engine_config);

  /// Runs the next of the three steps: greeting, security, READY.
  Task<Result<>> advance_handshake_step_impl();
  bool is_handshake_complete() const { return handshake_step_ == Step::Done; }
  const HandshakeFindings& findings() const { return findings_; }

  /// The next frame, data or command.
  Task<Result<Msg>> read_data_frame_impl();

  /// After `read_data_frame_impl` has yielded `ConnectionClosed`: how the peer's side ended.
  StreamEnd stream_end() const {
    return {is_reset_, read_buffer_.size(), framer_->pending_length()};
  }

  /// The next frame if what has been read holds all of it. It never reads.
  Result<std::optional<Msg>> read_buffered_frame();

  /// Writes the messages back to back. Each has the write time limit to itself.
  Task<Result<>> write_data_msgs(std::span<const Frames> messages);

  /// Completes once the peer has taken everything written, so that closing cannot discard it.
  Task<> wait_until_sent();

  /// Lets reads run out at what has arrived so far.
  void stop_receiving();

  /// Closes the stream. No other operation may be in progress.
  Task<> initiate_stream_shutdown();

  Heartbeat& heartbeat() { return heartbeat_; }

 private:
  enum class Step : std::uint8_t { Greeting, Security, Ready, Done };

  static constexpr std::size_t min_read_size = std::size_t{16} << 10;

  Task<Result<>> exchange_greetings_impl();
  Task<Result<>> perform_security_handshake_step_impl();
  Task<Result<>> exchange_token();
  Task<Result<>> perform_ready_exchange_step_impl();
  Task<Result<>> send_ready();
  Result<> accept_ready(const Msg& frame);
  Task<Result<ZmtpGreeting>> read_greeting();
  Task<Result<Msg>> read_handshake_command_frame_impl();
  Task<Result<>> send_handshake_command_frame_impl(Msg frame);
  Task<Result<>> send_handshake_bytes(ByteBuffer bytes, std::string_view activity);
  void clear_handshake_state();

  /// Reads more of a frame of `frame_length` bytes, or of a header if that is zero. Yields how many
  /// bytes came, none at the end of the stream. `activity` stands for the endpoint in errors.
  Task<Result<std::size_t>> read_more(std::uint64_t frame_length, std::string_view activity);
  Result<> encode(std::span<const Frames> messages);
  Task<Result<>> write_until(std::size_t bytes_left);

  Handle handle_;
  bool is_server_;
  std::shared_ptr<const ZmtpEngineConfig> engine_config_;
  std::optional<async::Stream> stream_;
  std::optional<TcpCorkInfoX> cork_info_;
  Heartbeat heartbeat_;

  Step handshake_step_ = Step::Greeting;
  ZmtpManualParser handshake_parser_;
  std::optional<ZmtpGreeting> peer_greeting_;
  std::unique_ptr<Mechanism> mechanism_ = std::make_unique<NullMechanism>();
  HandshakeFindings findings_;

  std::unique_ptr<ISecureFramer> framer_ = std::make_unique<NullFramer>();
  ByteBuffer read_buffer_;
  std::size_t read_size_ = min_read_size;  // Grows while the peer keeps our reads full.
  bool is_reset_ = false;                  // Whether a read failed on a reset or broken connection.
  ByteBuffer write_buffer_;
  std::vector<std::size_t> message_ends_;  // Offsets into `write_buffer_` as it was encoded.
};

}  // namespace tarnel
