#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// One escaped character in a text and the bytes it stands for.
struct Escape {
  std::size_t length = 0;  // bytes of the escape in the text
  std::string meaning;     // one byte, or one character in UTF-8
};

// Reads the escape that starts at `at`, if any: a JSON string escape
// ("\n", "\/", "\u00E4", a surrogate pair), a percent-encoded byte ("%2b",
// "%2B") or an HTML character reference ("&quot;", "&#43;", "&#x2B;").
// Returns nothing when the text at `at` is no complete escape.
std::optional<Escape> escape_at(std::string_view text, std::size_t at);

}  // namespace tarvik
