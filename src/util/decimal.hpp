#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace tarvik {

// Appends the integer in plain decimal, as in -42.
template <std::integral Integer>
void append_decimal(std::string& out, Integer value) {
  char buffer[24];  // the longest 64-bit integer with its sign fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace tarvik
