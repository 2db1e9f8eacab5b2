#pragma once

#include <cstdint>
#include <optional>

#include "async/bytes.hpp"
#include "message.hpp"

namespace tarnel {

struct ZmtpCodec {
  /// Appends one frame with the flags it carries.
  static void encode(const Msg& msg, ByteBuffer& dst);
};

/// Decodes frames from bytes that arrive in pieces. It accepts any length; limits are the caller's.
class ZmtpManualParser {
 public:
  /// The next frame, as a view of the buffer's own bytes, or nothing until it has arrived whole.
  std::optional<Msg> decode_from_buffer(ByteBuffer& src);

  /// The length announced for the frame being waited for; zero if its header is still incomplete.
  std::uint64_t pending_length() const { return pending_ ? pending_->length : 0; }

 private:
  struct Header {
    MsgFlags flags;
    std::uint64_t length;
  };

  static std::optional<Header> take_header(ByteBuffer& src);

  std::optional<Header> pending_;
};

}  // namespace tarnel
