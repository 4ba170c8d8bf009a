#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik::testing {

// Returns the first python3 on PATH that has odfpy (the Debian package
// python3-odf installs it for the system's python3; a python3 of a version
// manager earlier on PATH may lack it), or plain "python3" when none has.
inline std::string python_with_odfpy() {
  static const std::string found = [] {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin";
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/python3";
      if (::access(candidate.c_str(), X_OK) != 0) continue;
      const std::string probe = "'" + candidate + "' -c 'import odf' >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return candidate;
    }
    return std::string("python3");
  }();
  return found;
}

// Returns what tests/ods_check.py, an independent reader built on odfpy,
// sees in the ODS file at `path`: its report lines, or its error output.
// `options` go to the reader before the path.
inline std::string read_back_ods(const std::filesystem::path& path, std::string_view options = "") {
  const std::string command = "'" + python_with_odfpy() + "' '" TARVIK_SOURCE_DIR "/tests/ods_check.py' " +
                              std::string(options) + " '" + path.string() + "' 2>&1";
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) output += "[reader failed]\n";
  }
  return output;
}

// The package line that ods_check.py prints for every well-formed file.
inline constexpr const char* k_ods_package_line =
    "{\"first\": \"mimetype\", \"stored\": true, \"extra\": 0, "
    "\"mimetype\": \"application/vnd.oasis.opendocument.spreadsheet\", \"bad\": null}\n";

}  // namespace tarvik::testing
