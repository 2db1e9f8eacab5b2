#include "log/log.hpp"

#include "async/guarded.hpp"

namespace tarnel::log {
namespace {

RwGuarded<Sink>& installed_sink() {
  // Never destroyed: workers may still log while the process exits.
  static auto* const sink = new RwGuarded<Sink>;
  return *sink;
}

}  // namespace

void set_sink(Sink sink, Level threshold) {
  // Stops new readers, which could otherwise keep the writer out for good.
  detail::threshold = Level::Off;
  auto installed = installed_sink().write();
  detail::threshold = sink ? threshold : Level::Off;
  *installed = std::move(sink);
}

namespace detail {

Builder::~Builder() = default;

std::string Builder::render(fmt::string_view format, fmt::format_args args) {
  return fmt::vformat(format, args);
}

void Builder::add(std::string_view name, fmt::format_args value) {
  event_.fields.push_back({name, render("{}", value)});
}

void Emit::operator&(const Builder& builder) const {
  const auto sink = installed_sink().read();
  if (*sink) (*sink)(builder.event());
}

}  // namespace detail
}  // namespace tarnel::log
