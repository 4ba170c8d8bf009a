#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarvik::testing {

// Returns what tests/ods_check.py, an independent reader built on odfpy,
// sees in the ODS file at `path`: its report lines, or its error output.
inline std::string read_back_ods(const std::filesystem::path& path) {
  const std::string command = "/usr/bin/python3 '" TARVIK_SOURCE_DIR "/tests/ods_check.py' '" + path.string() +
                              "' 2>&1";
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
