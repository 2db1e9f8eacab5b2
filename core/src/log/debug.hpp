#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

// Debug forms: how values appear in log events. A type has one if `debug(value)` is declared for
// it.

namespace tarnel {

/// Quoted and escaped, with invalid UTF-8 replaced.
std::string debug(std::string_view text);

/// In the largest unit that is not less than one: "1.5s", "100ms", "0ns".
std::string debug(std::chrono::nanoseconds duration);

template <std::integral T>
std::string debug(T value) {
  return fmt::to_string(value);
}

/// "Some(…)" or "None".
template <class T>
std::string debug(const std::optional<T>& value) {
  return value ? "Some(" + debug(*value) + ")" : "None";
}

/// Builds "Name { field: value, … }".
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : text_(name) {}

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return verbatim(name, debug(value));
  }

  /// A field whose value is shown as given.
  DebugStruct& verbatim(std::string_view name, std::string_view value);

  /// A field that shows only whether it is set.
  DebugStruct& secret(std::string_view name, bool is_set) {
    return verbatim(name, is_set ? "Some(<redacted>)" : "None");
  }

  std::string finish() const { return has_fields_ ? text_ + " }" : text_; }

 private:
  std::string text_;
  bool has_fields_ = false;
};

/// Formats a value as the text that `render` makes of it.
template <class T, std::string (*render)(const T&)>
struct TextFormatter : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const T& value, Context& context) const {
    return fmt::formatter<std::string_view>::format(render(value), context);
  }
};

namespace detail {

template <class T>
std::string debug_of(const T& value) {
  return debug(value);
}

}  // namespace detail
}  // namespace tarnel

/// Makes {fmt} print the debug form of `Type`. Use it at global scope.
#define TARNEL_FORMAT_AS_DEBUG(Type) \
  template <>                        \
  struct fmt::formatter<Type> : ::tarnel::TextFormatter<Type, ::tarnel::detail::debug_of<Type>> {}
