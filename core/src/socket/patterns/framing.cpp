/*
 * Adds and removes the empty delimiter frame in place, by position, where the decoders drop a
 * frame without testing that it is empty, and serves the option that switches this off.
 */
#include "socket/patterns/framing.hpp"

#include "socket/options.hpp"

namespace tarnel {

Msg delimiter_frame(bool more) {
  Msg delimiter;
  delimiter.set_more(more);
  return delimiter;
}

bool starts_with_delimiter(const Frames& frames) {
  return !frames.empty() && frames.front().empty();
}

bool strip_delimiter(Frames& frames) {
  if (!starts_with_delimiter(frames)) return false;
  frames.erase(frames.begin());
  return true;
}

void dealer_auto_encode(Frames& frames) {
  frames.insert(frames.begin(), delimiter_frame(!frames.empty()));
}

void dealer_auto_decode(Frames& frames) {
  if (!frames.empty()) frames.erase(frames.begin());
}

void router_auto_encode(Frames& frames) {
  if (frames.empty()) return;
  frames.front().set_more(true);
  // The size is taken before the insertion: [identity, A] counts 2, so the delimiter carries MORE,
  // while after a lone identity it is the last frame.
  frames.insert(frames.begin() + 1, delimiter_frame(frames.size() > 1));
}

void router_auto_decode(Frames& frames) {
  if (frames.size() > 1) frames.erase(frames.begin() + 1);
}

Result<> FramingTable::set_option(std::int32_t option, std::string_view value) {
  if (option != option::AUTO_DELIMITER) return fail(ZmqError::UnsupportedOption, option);
  const auto stays_on = parse_flag_option(value, option);
  TARNEL_TRY(stays_on);
  // Only a false value is stored; a later true succeeds but does not switch delimiting back on.
  if (!*stays_on) is_auto_ = false;
  return {};
}

Result<std::string> FramingTable::get_option(std::int32_t option) const {
  if (option != option::AUTO_DELIMITER) return fail(ZmqError::UnsupportedOption, option);
  return to_bytes(is_auto());
}

}  // namespace tarnel
