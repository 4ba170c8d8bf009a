#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "report/report.hpp"

namespace tarvik {

// Opens the export file `shown` (taken from `cwd` when relative) for
// reading; fails with "Cannot read {shown}: {reason}" when it is missing,
// unreadable or a directory. The file closes when the last copy of the
// source's reader goes.
std::expected<ExportSource, std::string> open_export(const std::filesystem::path& cwd,
                                                     const std::string& shown);

}  // namespace tarvik
