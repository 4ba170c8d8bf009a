#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// One step through a UTF-8 text: the code point at its start and its length
// in bytes. An invalid sequence has code point -1 and the length of its
// maximal subpart (the longest prefix that could begin a valid sequence, at
// least one byte), so that it becomes exactly one U+FFFD.
struct Utf8Step {
  std::int32_t code_point = -1;
  std::size_t length = 1;
};

// Reads the character at the start of a non-empty text.
Utf8Step next_utf8(std::string_view text);

// Appends a code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// U+FFFD REPLACEMENT CHARACTER, UTF-8 encoded.
inline constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";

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
