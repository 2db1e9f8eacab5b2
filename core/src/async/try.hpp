#pragma once

#include <expected>
#include <optional>
#include <utility>

// Returns the error of a failed `std::expected` from the enclosing function or coroutine.
#define TARNEL_TRY(...) TARNEL_PROPAGATE(return, __VA_ARGS__)
#define TARNEL_CO_TRY(...) TARNEL_PROPAGATE(co_return, __VA_ARGS__)

#define TARNEL_PROPAGATE(leave, ...)                                   \
  do {                                                                 \
    auto tarnel_error = ::tarnel::error_of(__VA_ARGS__);               \
    if (tarnel_error) leave std::unexpected(std::move(*tarnel_error)); \
  } while (false)

namespace tarnel {

template <class T, class Error>
std::optional<Error> error_of(const std::expected<T, Error>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

}  // namespace tarnel
