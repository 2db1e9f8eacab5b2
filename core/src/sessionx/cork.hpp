#pragma once

#include <optional>

#include "async/stream.hpp"
#include "runtime/command.hpp"

namespace tarnel {

/// The TCP_CORK state of one connection. It borrows the stream's descriptor.
class TcpCorkInfoX {
 public:
  /// Nothing, with a warning, for a stream without a descriptor.
  static std::optional<TcpCorkInfoX> of(const async::Stream& stream);

  /// A failure is only logged, and leaves the state as it was.
  Task<> apply_cork_state(Handle sca_handle, bool enable);

 private:
  explicit TcpCorkInfoX(int fd) : fd_(fd) {}

  int fd_;
  bool is_corked_ = false;
};

}  // namespace tarnel
