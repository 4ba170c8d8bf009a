#pragma once

#include <array>
#include <cstddef>

namespace tarvik {

// The bytes that end a plain run of a JSON string: the quote and the
// backslash, the control characters strict JSON does not allow raw, and
// every byte of a non-ASCII character (so that only strings holding one are
// checked for valid UTF-8, or written with more care). The reader and the
// writer both scan strings by this table.
inline constexpr std::array<bool, 256> k_json_string_special = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

}  // namespace tarvik
