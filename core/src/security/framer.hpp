#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"
#include "protocol/zmtp/codec.hpp"

namespace tarnel {

/// Carries frames once the handshake is over.
class ISecureFramer {
 public:
  virtual ~ISecureFramer() = default;

  /// The next frame, or nothing until it has arrived whole.
  virtual Result<std::optional<Msg>> try_read_msg(ByteBuffer& src) = 0;

  /// Appends the frames, each with the flags it carries.
  virtual Result<> write_msg_multipart(const Frames& frames, ByteBuffer& dst) = 0;

  /// The length announced for the frame that `try_read_msg` is waiting for, or zero.
  virtual std::uint64_t pending_length() const = 0;
};

/// Frames in the clear, as after NULL and PLAIN.
class NullFramer final : public ISecureFramer {
 public:
  Result<std::optional<Msg>> try_read_msg(ByteBuffer& src) override {
    return parser_.decode_from_buffer(src);
  }

  Result<> write_msg_multipart(const Frames& frames, ByteBuffer& dst) override {
    for (const Msg& frame : frames) ZmtpCodec::encode(frame, dst);
    return {};
  }

  std::uint64_t pending_length() const override { return parser_.pending_length(); }

 private:
  ZmtpManualParser parser_;
};

}  // namespace tarnel
