#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik {

// One spreadsheet cell: a number (a float cell) or a text (a string cell).
using OdsCell = std::variant<double, std::string_view>;

// Fills `cells`, which comes in empty, with the cells of row `index`
// (counted from 0). The texts must stay valid until the next call.
using OdsRowSource = std::function<void(std::size_t index, std::vector<OdsCell>& cells)>;

// Writes an OpenDocument spreadsheet with one sheet named `sheet_name` that
// holds `row_count` rows taken one at a time from `row_source`. The file
// takes the place of `path` only once complete (see TempFile), so a failure
// leaves `path` as it was. Fails with the cause, such as "Permission denied".
std::expected<void, std::string> write_ods(const std::filesystem::path& path, std::string_view sheet_name,
                                           std::size_t row_count, const OdsRowSource& row_source);

}  // namespace tarvik
