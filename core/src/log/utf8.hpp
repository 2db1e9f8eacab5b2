#pragma once

#include <string>
#include <string_view>

namespace tarnel {

bool is_utf8(std::string_view bytes);

/// The bytes as text, with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnel
