#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Returns the text left-aligned and padded with spaces to `width` code
// points; a longer text is returned whole, never cut.
std::string pad(std::string_view text, std::size_t width);

// Returns the text right-aligned: spaces before it up to `width` code
// points; a longer text is returned whole.
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace tarvik
