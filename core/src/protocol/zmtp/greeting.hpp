#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "async/bytes.hpp"
#include "error.hpp"

namespace tarnel {

/// A mechanism's name as the greeting carries it, padded with NULs.
using MechanismField = std::array<char, 20>;

inline constexpr MechanismField null_mechanism_field{"NULL"};
inline constexpr MechanismField plain_mechanism_field{"PLAIN"};

/// The field without its padding, or nothing if it is not UTF-8.
std::optional<std::string_view> mechanism_name(const MechanismField& field);

/// The 64 bytes with which each side opens a connection.
struct ZmtpGreeting {
  static constexpr std::size_t size = 64;

  std::pair<std::uint8_t, std::uint8_t> version;
  MechanismField mechanism;
  bool as_server;

  /// Appends a version 3.0 greeting.
  static void encode(const MechanismField& mechanism, bool as_server, ByteBuffer& dst);

  /// Nothing until `src` holds a whole greeting, which is then consumed whether valid or not.
  static Result<std::optional<ZmtpGreeting>> decode(ByteBuffer& src);
};

}  // namespace tarnel
