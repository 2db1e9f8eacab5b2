#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tarnel {

inline constexpr std::string_view tcp_prefix = "tcp://";
inline constexpr std::string_view ipc_prefix = "ipc://";
inline constexpr std::string_view inproc_prefix = "inproc://";

struct Endpoint {
  enum Transport : std::uint8_t { Tcp, Ipc, Inproc };

  Transport transport;
  std::string address;  ///< What follows the scheme: host and port, a path, or a name.
  std::string uri;      ///< The whole text.
};

/// Checks the scheme and that something follows it. The transports check the address.
Result<Endpoint> parse_endpoint(std::string_view text);

}  // namespace tarnel
