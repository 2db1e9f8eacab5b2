#include "log/debug.hpp"

#include <array>
#include <cstdint>

#include "log/utf8.hpp"

namespace tarnel {

std::string debug(std::string_view text) {
  constexpr std::string_view escaped("\"\\\n\r\t\0", 6);
  constexpr std::string_view escapes = "\"\\nrt0";
  std::string quoted = "\"";
  for (const char c : utf8_lossy(text)) {
    const auto code = static_cast<unsigned char>(c);
    if (const std::size_t index = escaped.find(c); index != std::string_view::npos) {
      quoted += {'\\', escapes[index]};
    } else if (code < 0x20 || code == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", code);
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

std::string debug(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t nanoseconds;
    int digits;
    std::string_view suffix;
  };
  constexpr std::array<Unit, 3> units{
      {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};

  const std::int64_t count = duration.count();
  for (const Unit& unit : units) {
    if (count < unit.nanoseconds) continue;
    std::string number =
        fmt::format("{}.{:0{}}", count / unit.nanoseconds, count % unit.nanoseconds, unit.digits);
    number.erase(number.find_last_not_of('0') + 1);
    if (number.ends_with('.')) number.pop_back();
    return number.append(unit.suffix);
  }
  return fmt::format("{}ns", count);
}

DebugStruct& DebugStruct::verbatim(std::string_view name, std::string_view value) {
  text_.append(has_fields_ ? ", " : " { ").append(name).append(": ").append(value);
  has_fields_ = true;
  return *this;
}

}  // namespace tarnel
