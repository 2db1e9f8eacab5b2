#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "async/bytes.hpp"
#include "async/locks.hpp"
#include "log/debug.hpp"

namespace tarnel {

/// A set of frame flags. These are not the bits that go on the wire.
enum class MsgFlags : std::uint8_t {
  NONE = 0x00,
  MORE = 0x01,     ///< Another frame of the same message follows.
  COMMAND = 0x02,  ///< A protocol command, not application data.
};

constexpr MsgFlags operator|(MsgFlags a, MsgFlags b) {
  return static_cast<MsgFlags>(std::to_underlying(a) | std::to_underlying(b));
}
constexpr MsgFlags operator&(MsgFlags a, MsgFlags b) {
  return static_cast<MsgFlags>(std::to_underlying(a) & std::to_underlying(b));
}

/// An immutable byte string, compared and hashed by content. Copies share the bytes.
class Blob {
 public:
  Blob() = default;
  explicit Blob(Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit Blob(std::string_view bytes) : bytes_(Bytes::copy_of(bytes)) {}

  const Bytes& bytes() const { return bytes_; }
  std::string_view view() const { return bytes_.view(); }
  bool empty() const { return view().empty(); }

  bool operator==(const Blob& other) const { return view() == other.view(); }

 private:
  Bytes bytes_;
};

/// A frame's properties, one value per type. The library only carries it.
///
/// The map is allocated when it is first used, so a frame that is only moved or copied never pays
/// for it. A copy shares the map that its original has by then; one made before that gets a map of
/// its own when it is first used.
class Metadata {
 public:
  using Properties = async::RwLock<std::map<std::type_index, std::shared_ptr<std::any>>>;

  Metadata() = default;
  // Acquire: a map that another thread has just installed is seen whole.
  Metadata(const Metadata& other) : shared_(other.shared_.load(std::memory_order_acquire)) {
    if (shared_.load(std::memory_order_relaxed)) add_reference();
  }
  Metadata(Metadata&& other) noexcept : shared_(other.exchange(nullptr)) {}
  Metadata& operator=(Metadata other) noexcept {
    other.exchange(exchange(other.exchange(nullptr)));
    return *this;
  }
  ~Metadata() {
    if (shared_.load(std::memory_order_relaxed)) release();
  }

  Properties& properties() const;
  /// False while no copy has used `properties`.
  bool has_properties() const { return shared_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Shared;

  Shared& shared() const;
  void add_reference();
  void release();

  /// Not atomic as a whole: whoever changes a value has it to themselves.
  Shared* exchange(Shared* replacement) {
    Shared* previous = shared_.load(std::memory_order_relaxed);
    shared_.store(replacement, std::memory_order_relaxed);
    return previous;
  }

  mutable std::atomic<Shared*> shared_ = nullptr;
};

/// One frame of a message. A copy shares the bytes and, as `Metadata` says, the metadata. It has
/// its own flags.
class Msg {
 public:
  /// A frame with no data, which is not the same as data of length zero.
  Msg() = default;

  static Msg from_bytes(Bytes bytes, MsgFlags flags = MsgFlags::NONE) {
    Msg msg;
    msg.bytes_ = std::move(bytes);
    msg.has_data_ = true;
    msg.flags_ = flags;
    return msg;
  }

  static Msg copy_of(std::string_view bytes, MsgFlags flags = MsgFlags::NONE) {
    return from_bytes(Bytes::copy_of(bytes), flags);
  }

  std::optional<std::string_view> data() const {
    return has_data_ ? std::optional(view()) : std::nullopt;
  }

  /// The data, or no bytes if there is none.
  std::string_view view() const { return bytes_.view(); }
  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return size() == 0; }

  MsgFlags flags() const { return flags_; }
  void set_flags(MsgFlags flags) { flags_ = flags; }
  bool is_more() const { return (flags_ & MsgFlags::MORE) != MsgFlags::NONE; }
  bool is_command() const { return (flags_ & MsgFlags::COMMAND) != MsgFlags::NONE; }
  void set_more(bool more) { flags_ = more ? flags_ | MsgFlags::MORE : flags_ & MsgFlags::COMMAND; }

  const Metadata& metadata() const { return metadata_; }

 private:
  Bytes bytes_;
  Metadata metadata_;
  MsgFlags flags_ = MsgFlags::NONE;
  bool has_data_ = false;
};

/// One logical message: every frame but the last carries MORE.
using Frames = std::vector<Msg>;

/// A message of one frame, with room for a second, so that a socket can put an envelope frame
/// beside it without allocating again.
inline Frames frames_of(Msg frame) {
  Frames frames;
  frames.reserve(2);
  frames.push_back(std::move(frame));
  return frames;
}

/// Sets MORE on every frame but the last and clears it there.
inline void normalize_more_flags(Frames& frames) {
  for (Msg& frame : frames) frame.set_more(&frame != &frames.back());
}

// No debug form shows the bytes of a frame or an identity.
std::string debug(MsgFlags flags);
std::string debug(const Blob& blob);
std::string debug(const Metadata& metadata);
std::string debug(const Msg& msg);

}  // namespace tarnel

template <>
struct std::hash<tarnel::Blob> {
  std::size_t operator()(const tarnel::Blob& blob) const {
    return std::hash<std::string_view>()(blob.view());
  }
};

TARNEL_FORMAT_AS_DEBUG(tarnel::Blob);
TARNEL_FORMAT_AS_DEBUG(tarnel::Msg);
