/*
 * Splits an endpoint's text into transport and address by trying the three known prefixes, which
 * must match in case.
 */
#include "transport/endpoint.hpp"

#include <array>
#include <utility>

namespace tarnel {

Result<Endpoint> parse_endpoint(std::string_view text) {
  constexpr std::array schemes{std::pair(tcp_prefix, Endpoint::Tcp),
                               std::pair(ipc_prefix, Endpoint::Ipc),
                               std::pair(inproc_prefix, Endpoint::Inproc)};
  for (const auto& [prefix, transport] : schemes) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view address = text.substr(prefix.size());
    if (address.empty() || (transport != Endpoint::Tcp && address.contains('\0'))) {
      return fail(ZmqError::InvalidEndpoint, text);
    }
    return Endpoint{transport, std::string(address), std::string(text)};
  }
  return fail(text.contains("://") ? ZmqError::UnsupportedTransport : ZmqError::InvalidEndpoint,
              text);
}

}  // namespace tarnel
