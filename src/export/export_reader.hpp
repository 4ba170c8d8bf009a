#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "export/licenses.hpp"
#include "format/input_buffer.hpp"

namespace tarvik {

// The two kinds of export file.
enum class ExportFormat { Csv, Json };

// What one export file holds: its format and its columns. Any columns of
// the export, in export order, make a readable file (today's compact and
// full exports are two such), so an export written before a column was
// added stays readable after.
struct ExportLayout {
  ExportFormat format = ExportFormat::Csv;
  // By column of export_columns(): whether the file has it. None for an
  // empty JSON array, which has no object to tell.
  std::vector<bool> has;
};

// One row of an export file. Each value is in its plain form, the same for
// the CSV and the JSON file of one export: texts as written, integers in
// decimal without a sign or zeros in front, flags "true" or "false", the
// price as the shortest decimal of the number written (12.50 and 12.5 both
// become "12.5").
struct ExportRow {
  std::uint64_t subscription_id = 0;
  std::uint64_t customer_id = 0;
  std::int64_t seats = 0;           // 0 when the file has no seats
  ExportLayout layout;              // of the file
  std::vector<std::string> values;  // by column of export_columns(); empty where the file has none
};

// Returns the position in export_columns() of the column whose JSON key is
// `key`, or the number of columns when none is.
std::size_t export_column_index(std::string_view key);

// Reads a license export that this program wrote, CSV or a JSON array
// (JSON when its first non-blank byte is `[`), of any columns of the export
// that include the customer, its id, the subscription id and the product.
// Calls `row` for each row in file order, stopping when it returns false.
// Returns the file's layout; fails with the line to print, the file named
// by `path`: "Cannot read ...", "... is not a license export: ..." (a
// column or key it does not know is named), "{path}:{line}: {problem}"
// (a record longer than k_longest_record among them) or the JSON reader's
// message.
std::expected<ExportLayout, std::string> read_export(const std::string& path, InputBuffer& input,
                                                     const std::function<bool(const ExportRow&)>& row);

}  // namespace tarvik
