#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace tarnel::async {

/// Keeps a worker's freed coroutine frames for its next coroutines, since a message passes through
/// a dozen short ones. It serves the thread that constructed it, for as long as it lives; any other
/// thread uses the heap directly.
class FrameCache {
 public:
  FrameCache() {
    if (is_worthwhile) current_ = this;
  }
  FrameCache(const FrameCache&) = delete;
  ~FrameCache() {
    current_ = nullptr;
    for (Shelf& shelf : shelves_) {
      while (shelf.count > 0) ::operator delete(shelf.frames[--shelf.count]);
    }
  }

  static void* allocate(std::size_t size) {
    Shelf* shelf = shelf_for(size);
    if (shelf && shelf->count > 0) return shelf->frames[--shelf->count];
    // Rounded up on every thread, because a frame may be freed on another.
    return ::operator new(size_class(size) * granularity);
  }

  static void deallocate(void* frame, std::size_t size) {
    Shelf* shelf = shelf_for(size);
    if (shelf && shelf->count < shelf->frames.size()) {
      shelf->frames[shelf->count++] = frame;
    } else {
      ::operator delete(frame);
    }
  }

 private:
  struct Shelf {
    std::size_t count = 0;
    std::array<void*, 15> frames{};
  };

#ifdef __SANITIZE_ADDRESS__
  static constexpr bool is_worthwhile = false;  // Reuse would hide a frame used after its end.
#else
  static constexpr bool is_worthwhile = true;
#endif
  static constexpr std::size_t granularity = 64;
  static constexpr std::size_t shelf_count = 32;

  static std::size_t size_class(std::size_t size) { return (size + granularity - 1) / granularity; }

  static Shelf* shelf_for(std::size_t size) {
    const std::size_t index = size_class(size);
    return current_ && index < shelf_count ? &current_->shelves_[index] : nullptr;
  }

  static inline constinit thread_local FrameCache* current_ = nullptr;

  std::array<Shelf, shelf_count> shelves_;
};

}  // namespace tarnel::async
