#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Returns the text with full Unicode lower-casing (root locale), as the
// customer search compares names; invalid UTF-8 comes back as U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace tarvik
