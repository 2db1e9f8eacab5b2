#include "message.hpp"

#include <fmt/ranges.h>

namespace tarnel {

struct Metadata::Shared {
  std::atomic<std::size_t> references = 1;
  Properties properties;
};

Metadata::Properties& Metadata::properties() const { return shared().properties; }

Metadata::Shared& Metadata::shared() const {
  Shared* existing = shared_.load();
  if (existing != nullptr) return *existing;
  // Several threads may use one frame at once; the first map installed is the one they share.
  auto fresh = std::make_unique<Shared>();
  return shared_.compare_exchange_strong(existing, fresh.get()) ? *fresh.release() : *existing;
}

void Metadata::add_reference() {
  // Relaxed: the original's reference keeps the map alive meanwhile.
  shared_.load(std::memory_order_relaxed)->references.fetch_add(1, std::memory_order_relaxed);
}

void Metadata::release() {
  Shared* shared = exchange(nullptr);
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

std::string debug(MsgFlags flags) {
  const auto bits = std::to_underlying(flags);
  if (bits == 0) return "MsgFlags(0x0)";
  std::vector<std::string> parts;
  if ((flags & MsgFlags::MORE) != MsgFlags::NONE) parts.emplace_back("MORE");
  if ((flags & MsgFlags::COMMAND) != MsgFlags::NONE) parts.emplace_back("COMMAND");
  // Bits that no flag names show as one number, so that a stray bit is seen and not mistaken.
  const auto unnamed = bits & ~std::to_underlying(MsgFlags::MORE | MsgFlags::COMMAND);
  if (unnamed != 0) parts.push_back(fmt::format("{:#x}", unnamed));
  return fmt::format("MsgFlags({})", fmt::join(parts, " | "));
}

std::string debug(const Blob& blob) {
  return DebugStruct("Blob").field("len", blob.view().size()).finish();
}

std::string debug(const Metadata& /*metadata*/) { return "Metadata { .. }"; }

std::string debug(const Msg& msg) {
  std::optional<std::string> data;
  if (msg.data()) data = fmt::format("{} bytes", msg.size());
  return DebugStruct("Msg")
      .field("size", msg.size())
      .field("flags", msg.flags())
      .field("data", data)
      .field("metadata", msg.metadata())
      .finish();
}

}  // namespace tarnel
