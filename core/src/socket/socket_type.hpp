/*
 * Turns a socket pattern into its protocol name or its log name by using the enumerator's value as
 * an array index.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "log/debug.hpp"

namespace tarnel {

// The order must match both name arrays below, or sockets announce and log the wrong pattern.
enum class SocketType : std::uint8_t { Pub, Sub, Req, Rep, Dealer, Router, Push, Pull };

/// The name that a socket announces to its peers.
constexpr std::string_view zmtp_name(SocketType type) {
  constexpr std::array names{"PUB", "SUB", "REQ", "REP", "DEALER", "ROUTER", "PUSH", "PULL"};
  return names[std::to_underlying(type)];
}

inline std::string debug(SocketType type) {
  constexpr std::array names{"Pub", "Sub", "Req", "Rep", "Dealer", "Router", "Push", "Pull"};
  return names[std::to_underlying(type)];
}

}  // namespace tarnel

TARNEL_FORMAT_AS_DEBUG(tarnel::SocketType);
