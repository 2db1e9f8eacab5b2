// Moving bytes between the stream and the buffers.

#include <algorithm>

#include "log/log.hpp"
#include "sessionx/protocol_handler.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::protocol_handler::data_io";

constexpr Duration default_write_limit = 300s;
constexpr std::size_t max_read_size = std::size_t{256} << 10;

/// A buffer larger than this is given back as soon as it is empty.
constexpr std::size_t largest_kept_buffer = std::size_t{64} << 10;

void release_if_oversized(ByteBuffer& buffer) {
  if (buffer.empty() && buffer.capacity() > largest_kept_buffer) buffer = {};
}

}  // namespace

Result<std::optional<Msg>> ZmtpProtocolHandlerX::read_buffered_frame() {
  auto frame = framer_->try_read_msg(read_buffer_);
  if (frame && *frame) heartbeat_.record_activity();
  return frame;
}

Task<Result<Msg>> ZmtpProtocolHandlerX::read_data_frame_impl() {
  while (true) {
    auto frame = read_buffered_frame();
    TARNEL_CO_TRY(frame);
    if (*frame) co_return std::move(**frame);
    const auto count = co_await read_more(framer_->pending_length(), "data read");
    TARNEL_CO_TRY(count);
    if (*count == 0) {
      TARNEL_DEBUG("Connection closed by peer (EOF in data phase).").with("sca_handle", handle_);
      co_return fail(ZmqError::ConnectionClosed);
    }
    TARNEL_TRACE("Read data from network.").with("sca_handle", handle_, "bytes_read", *count);
  }
}

Task<Result<std::size_t>> ZmtpProtocolHandlerX::read_more(std::uint64_t frame_length,
                                                          std::string_view activity) {
  if (frame_length > max_frame_size) {
    TARNEL_ERROR("Network buffer exceeded maximum size. Possible attack or protocol violation.")
        .with("sca_handle", handle_, "buffer_size", frame_length);
    co_return fail(ZmqError::ResourceLimitReached);
  }
  release_if_oversized(read_buffer_);
  co_await stream_->readable();

  // Room for the whole frame at once, so that its bytes are moved at most one time. No block is
  // large enough to hold a frame above the limit, so such a frame always comes back here.
  const std::size_t missing = frame_length - std::min(frame_length, read_buffer_.size());
  read_buffer_.reserve(missing != 0 ? missing : read_size_ / 4, read_size_);
  const std::span<char> room = read_buffer_.room();
  const auto count = co_await stream_->read(room);
  if (!count) {
    const IoErrorKind kind = count.error().kind;
    is_reset_ = kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::BrokenPipe;
    co_return fail(ZmqError::from_io_endpoint(count.error(), activity));
  }

  read_buffer_.commit(*count);
  heartbeat_.record_activity();
  if (*count == room.size()) {
    read_size_ = std::min(2 * read_size_, max_read_size);
  } else if (*count < read_size_ / 4) {
    read_size_ = std::max(read_size_ / 2, min_read_size);
  }
  co_return *count;
}

Task<Result<>> ZmtpProtocolHandlerX::write_data_msgs(std::span<const Frames> messages) {
  TARNEL_CO_TRY(encode(messages));
  const std::size_t total = write_buffer_.size();
  if (total == 0) co_return {};
  if (cork_info_) co_await cork_info_->apply_cork_state(handle_, true);

  const Duration limit = engine_config_->sndtimeo.value_or(default_write_limit);
  Result<> written;
  for (const std::size_t end : message_ends_) {
    if (write_buffer_.size() <= total - end) continue;
    const auto in_time = co_await async::timeout(limit, write_until(total - end));
    if (!in_time) co_return fail(ZmqError::Timeout);
    written = *in_time;
    if (!written) break;
  }

  heartbeat_.record_activity();
  release_if_oversized(write_buffer_);
  if (cork_info_) co_await cork_info_->apply_cork_state(handle_, false);
  co_return written;
}

Result<> ZmtpProtocolHandlerX::encode(std::span<const Frames> messages) {
  constexpr std::size_t longest_header = 9;
  std::size_t size_bound = 0;
  for (const Frames& message : messages) {
    for (const Msg& frame : message) size_bound += longest_header + frame.size();
  }
  write_buffer_.reserve(size_bound);

  message_ends_.clear();
  for (const Frames& message : messages) {
    TARNEL_TRY(framer_->write_msg_multipart(message, write_buffer_));
    message_ends_.push_back(write_buffer_.size());
  }
  return {};
}

/// Offers the kernel the whole buffer until no more than `bytes_left` remain.
Task<Result<>> ZmtpProtocolHandlerX::write_until(std::size_t bytes_left) {
  while (write_buffer_.size() > bytes_left) {
    const auto count = co_await stream_->write(write_buffer_.view());
    if (!count) co_return fail(ZmqError::from_io_endpoint(count.error(), "data write"));
    write_buffer_.consume(*count);
  }
  co_return {};
}

Task<> ZmtpProtocolHandlerX::wait_until_sent() {
  // No event announces that the kernel's send queue has emptied.
  const Instant give_up_at = deadline_after(default_write_limit);
  while (stream_->has_unsent_bytes() && Clock::now() < give_up_at) co_await async::sleep(10ms);
}

void ZmtpProtocolHandlerX::stop_receiving() {
  // This fails only on a connection that is down already, where reads run out by themselves.
  std::ignore = stream_->shutdown_read();
}

}  // namespace tarnel
