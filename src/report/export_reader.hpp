#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/input_buffer.hpp"
#include "report/licenses.hpp"

namespace tarvik {

// The width of an export file; an empty JSON array has none to tell.
enum class ExportWidth { Unknown, Compact, Full };

// One row of an export file. Each value is in its plain form, the same for
// the CSV and the JSON file of one export: texts as written, integers in
// decimal without a sign or zeros in front, flags "true" or "false", the
// price as the shortest decimal of the number written (12.50 and 12.5 both
// become "12.5").
struct ExportRow {
  std::uint64_t subscription_id = 0;
  std::uint64_t customer_id = 0;
  std::int64_t seats = 0;
  ExportWidth width = ExportWidth::Unknown;  // of the file
  std::vector<std::string> values;           // by column of export_columns(); empty where the file has none
};

// Returns the position in export_columns() of the column whose JSON key is
// `key`, or the number of columns when none is.
std::size_t export_column_index(std::string_view key);

// Reads a license export that this program wrote, CSV (either width) or a
// JSON array (either width): JSON when its first non-blank byte is `[`.
// Calls `row` for each row in file order, stopping when it returns false.
// Returns the file's width; fails with the line to print, the file named
// by `path`: "Cannot read ...", "... is not a license export: ...",
// "{path}:{line}: {problem}" or the JSON reader's message.
std::expected<ExportWidth, std::string> read_export(const std::string& path, InputBuffer& input,
                                                    const std::function<bool(const ExportRow&)>& row);

}  // namespace tarvik
