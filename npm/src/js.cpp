#include "js.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "async/try.hpp"

namespace tarnel::js {
namespace {

// An array can name one Buffer any number of times, so a small one could ask for more memory than
// the machine has. Both limits are beyond what a receiving socket accepts.
constexpr std::uint32_t max_frames = 1U << 21;
constexpr std::size_t max_message_bytes = std::size_t{2} << 30;

constexpr std::size_t largest_pooled_buffer = 2048;
constexpr std::string_view buffer_failure = "Failed to create the received Buffers";

std::string_view name_of(napi_status status) {
  static constexpr std::array names{"Ok",
                                    "InvalidArg",
                                    "ObjectExpected",
                                    "StringExpected",
                                    "NameExpected",
                                    "FunctionExpected",
                                    "NumberExpected",
                                    "BooleanExpected",
                                    "ArrayExpected",
                                    "GenericFailure",
                                    "PendingException"};
  return status < names.size() ? names[status] : names[napi_generic_failure];
}

Outcome<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value value = nullptr;
  TARNEL_TRY(check(napi_create_string_utf8(env, text.data(), text.size(), &value),
                   "Failed to create a string"));
  return value;
}

/// The bytes stay where they are until JavaScript next runs.
Outcome<std::span<char>> bytes_of(napi_env env, napi_value buffer, std::string_view failure) {
  bool is_buffer = false;
  TARNEL_TRY(check(napi_is_buffer(env, buffer, &is_buffer), failure));
  TARNEL_TRY(check(is_buffer ? napi_ok : napi_invalid_arg, failure));
  void* data = nullptr;
  std::size_t size = 0;
  TARNEL_TRY(check(napi_get_buffer_info(env, buffer, &data, &size), failure));
  return std::span(static_cast<char*>(data), data ? size : 0);
}

}  // namespace

Outcome<> check(napi_status status, std::string_view message) {
  if (status == napi_ok) return {};
  return std::unexpected(Error{status, std::string(message)});
}

void throw_error(napi_env env, const Error& error) {
  bool is_pending = false;
  if (napi_is_exception_pending(env, &is_pending) != napi_ok || is_pending) return;
  if (const auto value = make_error(env, name_of(error.status), error.message)) {
    napi_throw(env, *value);
  }
}

Outcome<napi_value> make_error(napi_env env, std::string_view code, std::string_view message) {
  const auto code_value = make_string(env, code);
  TARNEL_TRY(code_value);
  const auto message_value = make_string(env, message);
  TARNEL_TRY(message_value);
  napi_value error = nullptr;
  TARNEL_TRY(check(napi_create_error(env, *code_value, *message_value, &error),
                   "Failed to create an Error"));
  return error;
}

bool is_type(napi_env env, napi_value value, napi_valuetype type) {
  napi_valuetype actual = napi_undefined;
  return napi_typeof(env, value, &actual) == napi_ok && actual == type;
}

Outcome<std::string> to_string(napi_env env, napi_value value) {
  constexpr std::string_view expectation = "Expected a string";
  std::size_t size = 0;
  TARNEL_TRY(check(napi_get_value_string_utf8(env, value, nullptr, 0, &size), expectation));
  std::string text(size, '\0');
  TARNEL_TRY(
      check(napi_get_value_string_utf8(env, value, text.data(), size + 1, &size), expectation));
  return text;
}

Outcome<std::uint32_t> to_uint32(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  TARNEL_TRY(check(napi_get_value_uint32(env, value, &number), "Expected a number"));
  return number;
}

Outcome<Frames> to_frames(napi_env env, napi_value array) {
  std::uint32_t length = 0;
  TARNEL_TRY(check(napi_get_array_length(env, array, &length), "Expected an array of Buffers"));
  Frames frames;
  std::size_t total_bytes = 0;
  for (std::uint32_t index = 0; index < length; ++index) {
    constexpr std::string_view expectation = "Expected every frame to be a Buffer";
    napi_value element = nullptr;
    TARNEL_TRY(check(napi_get_element(env, array, index, &element), expectation));
    const auto bytes = bytes_of(env, element, expectation);
    TARNEL_TRY(bytes);
    total_bytes += bytes->size();
    const bool fits = index < max_frames && total_bytes <= max_message_bytes;
    TARNEL_TRY(check(fits ? napi_ok : napi_invalid_arg, "The message is too large"));
    frames.push_back(Msg::copy_of({bytes->data(), bytes->size()}));
  }
  normalize_more_flags(frames);
  return frames;
}

Outcome<BufferFactory> BufferFactory::create(napi_env env) {
  // Reached through an instance, because the global name may be missing or stand for another class.
  napi_value value = nullptr;
  TARNEL_TRY(check(napi_create_buffer(env, 0, nullptr, &value), buffer_failure));
  for (const char* property : {"constructor", "allocUnsafe"}) {
    TARNEL_TRY(check(napi_get_named_property(env, value, property, &value), buffer_failure));
  }
  BufferFactory factory;
  TARNEL_TRY(check(napi_create_reference(env, value, 1, &factory.alloc_unsafe_), buffer_failure));
  return factory;
}

Outcome<napi_value> BufferFactory::copy_of(napi_env env, std::string_view bytes) const {
  napi_value buffer = nullptr;
  if (bytes.size() > largest_pooled_buffer) {
    TARNEL_TRY(check(napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &buffer),
                     buffer_failure));
    return buffer;
  }
  napi_value allocate = nullptr;
  napi_value size = nullptr;
  TARNEL_TRY(check(napi_get_reference_value(env, alloc_unsafe_, &allocate), buffer_failure));
  TARNEL_TRY(check(napi_create_uint32(env, static_cast<std::uint32_t>(bytes.size()), &size),
                   buffer_failure));
  TARNEL_TRY(check(napi_call_function(env, allocate, allocate, 1, &size, &buffer), buffer_failure));
  const auto room = bytes_of(env, buffer, buffer_failure);
  TARNEL_TRY(room);
  TARNEL_TRY(check(room->size() == bytes.size() ? napi_ok : napi_invalid_arg, buffer_failure));
  std::ranges::copy(bytes, room->begin());
  return buffer;
}

Outcome<napi_value> BufferFactory::from_frames(napi_env env, const Frames& frames) const {
  napi_value array = nullptr;
  TARNEL_TRY(check(napi_create_array_with_length(env, frames.size(), &array), buffer_failure));
  for (std::uint32_t index = 0; const Msg& frame : frames) {
    const auto buffer = copy_of(env, frame.view());
    TARNEL_TRY(buffer);
    TARNEL_TRY(check(napi_set_element(env, array, index++, *buffer), buffer_failure));
  }
  return array;
}

}  // namespace tarnel::js
