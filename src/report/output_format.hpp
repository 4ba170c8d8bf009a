#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "format/sheet_writer.hpp"

namespace tarvik {

// The report formats a run can ask for.
enum class OutputFormat { Table, Csv, Json, Ods, Xlsx };

// How a report writes a format: its table, its CSV rows, its JSON, or its
// rows as a sheet. Every report supplies the first three; the rows serve
// CSV and every sheet.
enum class FormatForm { Table, Csv, Json, Sheet };

// One output format: the word `--format` takes, the file ending that picks
// it under `--out` (matched without regard to case; none for the table),
// its name in messages, how the reports write it and, for a sheet, the
// writer of its package.
struct FormatSpec {
  OutputFormat format;
  std::string_view word;
  std::string_view ending;
  std::string_view name;
  FormatForm form;
  MakeSheetWriter writer = nullptr;
};

// Every output format, in the order `--help` lists them. Adding a format
// is adding a row here (and, for a sheet, its writer in src/format/).
extern const std::span<const FormatSpec> k_formats;

// Returns the row of `format`.
const FormatSpec& format_spec(OutputFormat format);

// Returns whether the format is a spreadsheet, which goes to a file only.
inline bool is_spreadsheet(OutputFormat format) { return format_spec(format).form == FormatForm::Sheet; }

// Returns the format whose ending `path` has, in any case ("R.XLSX"), if any.
std::optional<OutputFormat> format_of_file(std::string_view path);

// Returns the form in which a report shows `format` as text: a sheet
// format, where no file takes the sheet, as the table.
inline FormatForm text_form(OutputFormat format) {
  const FormatForm form = format_spec(format).form;
  return form == FormatForm::Sheet ? FormatForm::Table : form;
}

// The one switch over the forms: calls `table`, `json` or `rows` (for CSV
// and every sheet) as `form` says, and returns what it returns.
template <class Table, class Rows, class Json>
decltype(auto) by_form(FormatForm form, Table&& table, Rows&& rows, Json&& json) {
  switch (form) {
    case FormatForm::Table:
      return table();
    case FormatForm::Json:
      return json();
    case FormatForm::Csv:
    case FormatForm::Sheet:
      break;
  }
  return rows();
}

}  // namespace tarvik
