#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Big-endian integers and length-prefixed fields. A `take_` function removes what it returns from
// the front of `bytes`, and returns nothing if `bytes` is too short.

namespace tarnel::wire {

template <std::unsigned_integral T>
std::optional<T> take_number(std::string_view& bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  std::uint64_t number = 0;
  for (const char byte : bytes.substr(0, sizeof(T))) {
    number = number << 8 | static_cast<std::uint8_t>(byte);
  }
  bytes.remove_prefix(sizeof(T));
  return static_cast<T>(number);
}

template <std::unsigned_integral Length>
std::optional<std::string_view> take_field(std::string_view& bytes) {
  const auto length = take_number<Length>(bytes);
  if (!length || *length > bytes.size()) return std::nullopt;
  const std::string_view field = bytes.substr(0, *length);
  bytes.remove_prefix(*length);
  return field;
}

template <std::unsigned_integral T>
void put_number(std::string& out, T number) {
  for (std::size_t shift = 8 * sizeof(T); shift != 0; shift -= 8) {
    out.push_back(static_cast<char>(number >> (shift - 8)));
  }
}

/// The field's size must fit `Length`.
template <std::unsigned_integral Length>
void put_field(std::string& out, std::string_view field) {
  put_number(out, static_cast<Length>(field.size()));
  out.append(field);
}

}  // namespace tarnel::wire
