#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Big-endian integers and length-prefixed fields. A `take_` function removes what it returns from
// the front of `bytes`, and returns nothing if `bytes` is too short.

namespace tarnel::wire {

/// Between the host's byte order and the wire's.
template <std::unsigned_integral T>
constexpr T big_endian(T number) {
  if constexpr (std::endian::native == std::endian::little) return std::byteswap(number);
  return number;
}

template <std::unsigned_integral T>
std::optional<T> take_number(std::string_view& bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  std::array<char, sizeof(T)> taken;
  std::copy_n(bytes.begin(), sizeof(T), taken.begin());
  bytes.remove_prefix(sizeof(T));
  return big_endian(std::bit_cast<T>(taken));
}

/// Writes `number` at `out` and yields the end of what it wrote.
template <std::unsigned_integral T>
char* put_number(char* out, T number) {
  const auto written = std::bit_cast<std::array<char, sizeof(T)>>(big_endian(number));
  return std::copy(written.begin(), written.end(), out);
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
  std::array<char, sizeof(T)> bytes;
  put_number(bytes.data(), number);
  out.append(bytes.data(), bytes.size());
}

/// The field's size must fit `Length`.
template <std::unsigned_integral Length>
void put_field(std::string& out, std::string_view field) {
  put_number(out, static_cast<Length>(field.size()));
  out.append(field);
}

}  // namespace tarnel::wire
