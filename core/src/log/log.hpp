#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Structured logging. Nothing is logged unless the program installs a sink.
//
//   TARNEL_DEBUG("Attempt #{} failed.", attempt).with("handle", handle, "uri", uri);
//
// The event's target is the `log_target` in scope. An event that no sink wants costs one load and
// evaluates none of its arguments.

#define TARNEL_TRACE(...) TARNEL_LOG(::tarnel::log::Level::Trace, __VA_ARGS__)
#define TARNEL_DEBUG(...) TARNEL_LOG(::tarnel::log::Level::Debug, __VA_ARGS__)
#define TARNEL_INFO(...) TARNEL_LOG(::tarnel::log::Level::Info, __VA_ARGS__)
#define TARNEL_WARN(...) TARNEL_LOG(::tarnel::log::Level::Warn, __VA_ARGS__)
#define TARNEL_ERROR(...) TARNEL_LOG(::tarnel::log::Level::Error, __VA_ARGS__)

#define TARNEL_LOG(level, ...)          \
  !::tarnel::log::is_enabled(level)     \
      ? void()                          \
      : ::tarnel::log::detail::Emit() & \
            ::tarnel::log::detail::Builder(level, log_target, __VA_ARGS__)

namespace tarnel::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Field {
  std::string_view name;  // Has static storage.
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;  // Has static storage.
  std::string message;
  std::vector<Field> fields;
};

/// Called on the thread that logs, by several at once, and possibly under the library's locks. It
/// must not block for long, throw, or call into the library.
using Sink = std::function<void(const Event&)>;

/// Sends events of `threshold` and above to `sink`; an empty sink turns logging off. When this
/// returns, the previous sink is no longer in use.
void set_sink(Sink sink, Level threshold = Level::Trace);

namespace detail {

inline constinit std::atomic<Level> threshold = Level::Off;

class Builder {
 public:
  template <class... Args>
  [[gnu::cold]] Builder(Level level, std::string_view target,
                        fmt::format_string<const Args&...> format, const Args&... args)
      : event_{level, target, render(format, fmt::make_format_args(args...)), {}} {}
  ~Builder();

  /// Adds fields, given as name, value, name, value and so on.
  template <class T, class... More>
  [[gnu::cold]] Builder& with(const char* name, const T& value, const More&... more) {
    add(name, fmt::make_format_args(value));
    if constexpr (sizeof...(more) != 0) with(more...);
    return *this;
  }

  const Event& event() const { return event_; }

 private:
  static std::string render(fmt::string_view format, fmt::format_args args);
  void add(std::string_view name, fmt::format_args value);

  Event event_;
};

/// Its operator binds more loosely than the calls of `with`, so it sees the finished event.
struct Emit {
  void operator&(const Builder& builder) const;
};

}  // namespace detail

/// Relaxed: an event that races a change of sink may go either way.
inline bool is_enabled(Level level) {
  return level >= detail::threshold.load(std::memory_order_relaxed);
}

}  // namespace tarnel::log
