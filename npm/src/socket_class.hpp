#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "socket/socket_type.hpp"

namespace tarnel::js {

/// Everything in which `Dealer` and `Router` differ.
struct SocketClass {
  const char* name;
  SocketType socket_type;
  bool has_routing_id;
  std::size_t fewest_frames;
  std::string_view too_few_frames;
};

inline constexpr SocketClass dealer_class{"Dealer", SocketType::Dealer, true, 1,
                                          "Cannot send empty frames"};
inline constexpr SocketClass router_class{"Router", SocketType::Router, false, 2,
                                          "Router.send requires at least [identity, message]"};

/// `DealerOptions` or `RouterOptions`, as given to the constructor.
struct ObjectOptions {
  std::optional<std::string> routing_id;
  std::optional<std::uint32_t> heartbeat_interval;
  std::optional<std::uint32_t> heartbeat_timeout;
};

}  // namespace tarnel::js
