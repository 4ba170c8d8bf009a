#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Returns the text with every character that could drive a terminal
// replaced by one U+FFFD: C0 controls (TAB, CR and LF among them), DEL, C1
// controls and the bidi marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A–U+202E, U+2066–U+2069). Everything else, bytes that
// are not valid UTF-8 included, is kept as it is.
std::string terminal_safe(std::string_view text);

}  // namespace tarvik
