#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Returns the text left-aligned and padded with spaces to `width` code
// points; a longer text is returned whole, never cut.
std::string pad(std::string_view text, std::size_t width);

// Appends the text to `out` as pad() and pad_left() return it, without a
// text of its own: for tables of many rows.
void append_padded(std::string& out, std::string_view text, std::size_t width);
void append_padded_left(std::string& out, std::string_view text, std::size_t width);

// Returns the text right-aligned: spaces before it up to `width` code
// points; a longer text is returned whole.
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace tarvik
