#include "protocol/zmtp/codec.hpp"

#include <array>

#include "protocol/zmtp/wire.hpp"

namespace tarnel {
namespace {

constexpr std::uint8_t more_bit = 0x01;
constexpr std::uint8_t long_bit = 0x02;
constexpr std::uint8_t command_bit = 0x04;

constexpr std::size_t longest_short_body = 255;

}  // namespace

void ZmtpCodec::encode(const Msg& msg, ByteBuffer& dst) {
  const bool is_long = msg.size() > longest_short_body;
  std::array<char, 1 + sizeof(std::uint64_t)> header;
  char* end = wire::put_number<std::uint8_t>(
      header.data(), (msg.is_more() ? more_bit : 0) | (is_long ? long_bit : 0) |
                         (msg.is_command() ? command_bit : 0));
  end = is_long ? wire::put_number<std::uint64_t>(end, msg.size())
                : wire::put_number(end, static_cast<std::uint8_t>(msg.size()));
  const std::string_view written(header.data(), end);
  dst.reserve(written.size() + msg.size(), 2 * dst.size());
  dst.append(written);
  dst.append(msg.view());
}

std::optional<ZmtpManualParser::Header> ZmtpManualParser::take_header(ByteBuffer& src) {
  std::string_view rest = src.view();
  const auto bits = wire::take_number<std::uint8_t>(rest);
  if (!bits) return std::nullopt;
  std::optional<std::uint64_t> length;
  if ((*bits & long_bit) != 0) {
    length = wire::take_number<std::uint64_t>(rest);
  } else {
    length = wire::take_number<std::uint8_t>(rest);
  }
  if (!length) return std::nullopt;
  src.consume(src.size() - rest.size());
  return Header{((*bits & more_bit) != 0 ? MsgFlags::MORE : MsgFlags::NONE) |
                    ((*bits & command_bit) != 0 ? MsgFlags::COMMAND : MsgFlags::NONE),
                *length};
}

std::optional<Msg> ZmtpManualParser::decode_from_buffer(ByteBuffer& src) {
  if (!pending_) pending_ = take_header(src);
  if (!pending_ || src.size() < pending_->length) return std::nullopt;
  const Header header = *std::exchange(pending_, std::nullopt);
  return Msg::from_bytes(src.split_to(header.length), header.flags);
}

}  // namespace tarnel
