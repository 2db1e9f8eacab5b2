#include "js.hpp"

#include <array>

#include "async/try.hpp"

namespace tarnel::js {
namespace {

// An array can name one Buffer any number of times, so a small one could ask for more memory than
// the machine has. Both limits are beyond what a receiving socket accepts.
constexpr std::uint32_t max_frames = 1U << 21;
constexpr std::size_t max_message_bytes = std::size_t{2} << 30;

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

/// The view is valid until JavaScript next runs.
Outcome<std::string_view> buffer_at(napi_env env, napi_value array, std::uint32_t index) {
  constexpr std::string_view expectation = "Expected every frame to be a Buffer";
  napi_value element = nullptr;
  TARNEL_TRY(check(napi_get_element(env, array, index, &element), expectation));
  bool is_buffer = false;
  TARNEL_TRY(check(napi_is_buffer(env, element, &is_buffer), expectation));
  TARNEL_TRY(check(is_buffer ? napi_ok : napi_invalid_arg, expectation));
  void* data = nullptr;
  std::size_t size = 0;
  TARNEL_TRY(check(napi_get_buffer_info(env, element, &data, &size), expectation));
  return std::string_view(static_cast<const char*>(data), data ? size : 0);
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
    const auto bytes = buffer_at(env, array, index);
    TARNEL_TRY(bytes);
    total_bytes += bytes->size();
    const bool fits = index < max_frames && total_bytes <= max_message_bytes;
    TARNEL_TRY(check(fits ? napi_ok : napi_invalid_arg, "The message is too large"));
    frames.push_back(Msg::copy_of(*bytes));
  }
  normalize_more_flags(frames);
  return frames;
}

Outcome<napi_value> from_frames(napi_env env, const Frames& frames) {
  constexpr std::string_view failure = "Failed to create the received Buffers";
  napi_value array = nullptr;
  TARNEL_TRY(check(napi_create_array_with_length(env, frames.size(), &array), failure));
  for (std::uint32_t index = 0; const Msg& frame : frames) {
    napi_value buffer = nullptr;
    const char* bytes = frame.empty() ? "" : frame.view().data();
    TARNEL_TRY(check(napi_create_buffer_copy(env, frame.size(), bytes, nullptr, &buffer), failure));
    TARNEL_TRY(check(napi_set_element(env, array, index++, buffer), failure));
  }
  return array;
}

}  // namespace tarnel::js
