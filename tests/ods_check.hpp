#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "python_finder.hpp"

namespace tarvik::testing {

// Returns the first python3 on PATH that has odfpy, or plain "python3"
// when none has.
inline std::string python_with_odfpy() {
  static const std::string found = python_with("odf").value_or("python3");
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
