#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik {

// Returns whether the text is well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Returns the bytes as UTF-8, each maximal invalid subsequence replaced by
// one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Returns the number of Unicode code points in a UTF-8 text.
std::size_t code_points(std::string_view text);

// Returns the longest prefix of at most `limit` bytes that ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace tarvik
