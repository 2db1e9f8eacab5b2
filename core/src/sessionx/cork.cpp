#include "sessionx/cork.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "async/blocking.hpp"
#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::sessionx::cork";

/// The job owns a duplicate, so it can outlive a session that is cancelled meanwhile.
Task<std::optional<IoResult<>>> set_cork(async::Fd duplicate, bool enable) {
  return async::run_blocking([duplicate = std::move(duplicate), enable] {
    return duplicate.set_socket_option(IPPROTO_TCP, TCP_CORK, enable ? 1 : 0);
  });
}

}  // namespace

std::optional<TcpCorkInfoX> TcpCorkInfoX::of(const async::Stream& stream) {
  if (stream.fd().get() >= 0) return TcpCorkInfoX(stream.fd().get());
  TARNEL_WARN("TcpCorkInfoX: Received invalid RawFd (<0) from stream, corking will be disabled.");
  return std::nullopt;
}

Task<> TcpCorkInfoX::apply_cork_state(Handle sca_handle, bool enable) {
  if (enable == is_corked_) co_return;
  TARNEL_TRACE("Attempting to set TCP_CORK")
      .with("sca_handle", sca_handle, "fd", fd_, "cork_enable", enable);
  auto duplicate = async::Fd::duplicate(fd_);
  if (!duplicate) {
    TARNEL_ERROR(
        "Failed to duplicate file descriptor for TCP_CORK operation. Aborting cork change.")
        .with("sca_handle", sca_handle, "fd", fd_, "error", duplicate.error().message);
    co_return;
  }
  const auto outcome = co_await set_cork(std::move(*duplicate), enable);
  if (!outcome) {
    TARNEL_ERROR("Task for setting TCP_CORK panicked")
        .with("sca_handle", sca_handle, "fd", fd_, "cork_enable", enable, "error", "no result");
  } else if (!*outcome) {
    TARNEL_WARN("Failed to set TCP_CORK socket option")
        .with("sca_handle", sca_handle, "fd", fd_, "cork_enable", enable)
        .with("error", outcome->error().message);
  } else {
    TARNEL_DEBUG("TCP_CORK successfully {}", enable ? "set" : "unset")
        .with("sca_handle", sca_handle, "fd", fd_, "cork_enable", enable);
    is_corked_ = enable;
  }
}

}  // namespace tarnel
