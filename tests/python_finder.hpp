#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::testing {

// Returns the first python3 on PATH that can import `module` (a Debian
// package such as python3-odf installs it for the system's python3; a
// python3 of a version manager earlier on PATH may lack it), or nothing.
inline std::optional<std::string> python_with(const std::string& module) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/python3";
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    const std::string probe = "'" + candidate + "' -c 'import " + module + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace tarvik::testing
