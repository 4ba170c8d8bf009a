#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Returns the parts with `separator` between each two.
inline std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace tarvik
