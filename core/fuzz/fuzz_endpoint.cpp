// An endpoint that parses stands for exactly the address that was written.

#include <cstdlib>

#include "async/address.hpp"
#include "transport/endpoint.hpp"

namespace {

void require(bool condition) {
  // Aborting is how libFuzzer learns of a failure, and unlike assert it also works with NDEBUG.
  if (!condition) std::abort();
}

void check_tcp(const std::string& address) {
  const auto name = tarnel::async::split_host_and_port(address);
  if (!name) return;
  // The parts must give back the text exactly. The second form is for hosts in brackets:
  // "[::1]:80" splits into "::1" and "80".
  require(address == name->host + ":" + name->port ||
          address == "[" + name->host + "]:" + name->port);
  require(!address.contains('\0') && name->host != "*" && std::stoul(name->port) <= 65535);
}

void check_ipc(const std::string& path) {
  const auto address = tarnel::async::SocketAddress::of_path(path);
  // Reads the path that follows the family field up to its first zero byte, so a shortened path
  // would not match.
  if (address) require(path == reinterpret_cast<const char*>(address->get()) + sizeof(sa_family_t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  // Trying each input with both prefixes reaches the address parsers without the fuzzer having to
  // find a scheme.
  for (const char* prefix : {"", "tcp://", "ipc://"}) {
    const std::string text = prefix + std::string(data, size);
    const auto endpoint = tarnel::parse_endpoint(text);
    if (!endpoint) {
      require(endpoint.error().text() == text && !debug(endpoint.error()).empty());
    } else if (endpoint->transport == tarnel::Endpoint::Tcp) {
      check_tcp(endpoint->address);
    } else {
      check_ipc(endpoint->address);
    }
  }
  return 0;
}
