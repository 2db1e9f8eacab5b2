#pragma once

#include <atomic>
#include <cstddef>
#include <limits>

#include "socket/options.hpp"

namespace tarnel {

/// The options that sends and receives read, mirrored from a socket's current options so that any
/// thread reads them without a lock. A send or receive that starts after a `set_option` has been
/// answered sees the value it set.
class HotOptions {
 public:
  explicit HotOptions(const SocketOptions& options) { publish(options); }
  HotOptions(const HotOptions&) = delete;

  /// Takes the values of the options that have just replaced the socket's. Its callers hold the
  /// core's lock, so two of them cannot interleave.
  void publish(const SocketOptions& options) {
    store(rcvtimeo_, encode(options.rcvtimeo));
    store(sndtimeo_, encode(options.sndtimeo));
    store(sndhwm_, options.sndhwm);
    store(router_mandatory_, options.router_mandatory);
  }

  TimeLimit rcvtimeo() const { return decode(load(rcvtimeo_)); }
  TimeLimit sndtimeo() const { return decode(load(sndtimeo_)); }
  std::size_t sndhwm() const { return load(sndhwm_); }
  bool router_mandatory() const { return load(router_mandatory_); }

 private:
  using Ticks = Duration::rep;

  /// No option value is negative.
  static constexpr Ticks no_limit = std::numeric_limits<Ticks>::min();

  static Ticks encode(TimeLimit limit) { return limit ? limit->count() : no_limit; }
  static TimeLimit decode(Ticks ticks) {
    return ticks == no_limit ? TimeLimit() : TimeLimit(Duration(ticks));
  }

  // Relaxed is enough: each value stands alone, and the reply to a `set_option` orders the store
  // before whatever its requester does next.
  template <class T>
  static void store(std::atomic<T>& field, T value) {
    field.store(value, std::memory_order_relaxed);
  }
  template <class T>
  static T load(const std::atomic<T>& field) {
    return field.load(std::memory_order_relaxed);
  }

  std::atomic<Ticks> rcvtimeo_;
  std::atomic<Ticks> sndtimeo_;
  std::atomic<std::size_t> sndhwm_;
  std::atomic<bool> router_mandatory_;
};

}  // namespace tarnel
