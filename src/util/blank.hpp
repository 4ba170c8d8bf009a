#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Returns whether a text is empty or holds only spaces, tabs and line breaks.
inline bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Returns the text when it is given and not blank, else null: a blank name
// stands for no name.
inline const std::string* given_text(const std::optional<std::string>& text) {
  return text && !is_blank(*text) ? &*text : nullptr;
}

}  // namespace tarvik
