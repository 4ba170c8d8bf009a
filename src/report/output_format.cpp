/*
 * Keeps one table of output formats and answers lookups by enum value or file ending from it, so a
 * new row reaches both.
 */
#include "report/output_format.hpp"

#include <algorithm>
#include <array>

#include "format/ods.hpp"
#include "format/xlsx.hpp"

namespace tarvik {
namespace {

constexpr std::array k_format_rows = {
    FormatSpec{OutputFormat::Table, "table", "", "table", FormatForm::Table},
    FormatSpec{OutputFormat::Csv, "csv", ".csv", "CSV", FormatForm::Csv},
    FormatSpec{OutputFormat::Json, "json", ".json", "JSON", FormatForm::Json},
    FormatSpec{OutputFormat::Ods, "ods", ".ods", "ODS", FormatForm::Sheet, make_ods_writer},
    FormatSpec{OutputFormat::Xlsx, "xlsx", ".xlsx", "XLSX", FormatForm::Sheet, make_xlsx_writer},
};

}  // namespace

const std::span<const FormatSpec> k_formats = k_format_rows;

// Needs a row for every OutputFormat value, as the search result is dereferenced unchecked.
const FormatSpec& format_spec(OutputFormat format) {
  return *std::find_if(k_format_rows.begin(), k_format_rows.end(),
                       [format](const FormatSpec& row) { return row.format == format; });
}

std::optional<OutputFormat> format_of_file(std::string_view path) {
  for (const FormatSpec& row : k_format_rows) {
    // An empty ending would match every path; the size test keeps the subtraction below from
    // wrapping.
    if (row.ending.empty() || path.size() < row.ending.size()) continue;
    const std::string_view ending = path.substr(path.size() - row.ending.size());
    // Only the path's letters are lowered, so the rows' endings must be lower case: "R.XLSX"
    // yields ".XLSX", which matches ".xlsx".
    if (std::equal(ending.begin(), ending.end(), row.ending.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return row.format;
  }
  return std::nullopt;
}

}  // namespace tarvik
