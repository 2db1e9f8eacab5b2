#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "message.hpp"

namespace tarnel {

/// The empty frame that ends an envelope. It carries MORE if `more`.
Msg delimiter_frame(bool more);

/// Whether the first frame is empty.
bool starts_with_delimiter(const Frames& frames);

/// Removes a leading empty frame. False if there is none.
bool strip_delimiter(Frames& frames);

// A DEALER's delimiter goes first; a ROUTER's follows the identity.
void dealer_auto_encode(Frames& frames);
void dealer_auto_decode(Frames& frames);
void router_auto_encode(Frames& frames);
void router_auto_decode(Frames& frames);

/// A socket's automatic delimiting, which is on until it is switched off for good. Any thread may
/// use it.
class FramingTable {
 public:
  using Framing = void (*)(Frames&);

  FramingTable(Framing encoder, Framing decoder) : encoder_(encoder), decoder_(decoder) {}

  bool is_auto() const { return is_auto_; }

  // Each does nothing while automatic delimiting is off.
  void encode(Frames& frames) const {
    if (is_auto()) encoder_(frames);
  }
  void decode(Frames& frames) const {
    if (is_auto()) decoder_(frames);
  }

  // `AUTO_DELIMITER`; any other id is an `UnsupportedOption`.
  Result<> set_option(std::int32_t option, std::string_view value);
  Result<std::string> get_option(std::int32_t option) const;

 private:
  Framing encoder_;
  Framing decoder_;
  std::atomic<bool> is_auto_ = true;
};

}  // namespace tarnel
