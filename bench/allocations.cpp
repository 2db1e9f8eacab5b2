// Counts the program's allocations, for the scenarios that report them per message. Every other
// scenario pays one thread-local increment an allocation.

#include <array>
#include <cstdlib>
#include <new>

#include "scenarios.hpp"

namespace bench {
namespace {

/// Written by one thread and read by another, like `Counter`. Each has a cache line of its own, so
/// that threads counting at once do not pass a line between them.
struct alignas(64) Tally {
  std::atomic<std::uint64_t> count = 0;
};

constexpr std::size_t tally_count = 1024;

// Constant-initialised, so that an allocation made before `main` finds them ready.
constinit std::array<Tally, tally_count> tallies{};
constinit std::atomic<std::size_t> threads_seen = 0;
constinit std::atomic<std::uint64_t> overflow = 0;
constinit thread_local Tally* own_tally = nullptr;

void count_allocation() {
  if (own_tally == nullptr) {
    const std::size_t slot = threads_seen.fetch_add(1, std::memory_order_relaxed);
    if (slot >= tally_count) {
      overflow.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    own_tally = &tallies.at(slot);
  }
  own_tally->count.store(own_tally->count.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
}

void* allocate(std::size_t size, std::size_t alignment) {
  count_allocation();
  void* memory = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    memory = std::malloc(size == 0 ? 1 : size);
  } else if (::posix_memalign(&memory, alignment, size == 0 ? 1 : size) != 0) {
    memory = nullptr;
  }
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

std::uint64_t allocations() {
  std::uint64_t total = overflow.load(std::memory_order_relaxed);
  for (const Tally& tally : tallies) total += tally.count.load(std::memory_order_relaxed);
  return total;
}

}  // namespace bench

// The array, nothrow and sized forms of the standard library call these.
void* operator new(std::size_t size) { return bench::allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  std::free(memory);
}
