#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/sheet_cell.hpp"
#include "report/report.hpp"

namespace tarvik {

// One sheet in one of the spreadsheet formats (ODS or XLSX), written a row
// at a time and packed into the report's file at the end. The first row is
// the header.
class SheetFile {
 public:
  // Starts the sheet `sheet` in `format`, whose rows wait in `temp_dir`.
  SheetFile(OutputFormat format, const SheetName& sheet, const std::filesystem::path& temp_dir);
  SheetFile(SheetFile&&) noexcept;
  ~SheetFile();

  void add_row(std::span<const SheetCell> cells);

  // Packs the sheet into `sink`'s file. Fails with the line to print:
  // "Failed to write ODS: {file}: {reason}" (or XLSX).
  std::expected<void, std::string> finish(ReportSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a column of a report with a CSV form holds, as a sheet shows it: a
// text; a number (an empty field is an empty cell); or a date, "yyyy-mm-dd"
// (an empty field or "—" is an empty cell); or a moment,
// "yyyy-mm-ddThh:mm:ssZ" (an empty field is an empty cell); or an amount of
// money, a number shown with two decimals (an empty field is an empty
// cell). A field that is not what its column says stays a text.
enum class CellKind { Text, Number, Date, DateTime, Price };

struct TableColumn {
  std::string_view header;
  CellKind kind = CellKind::Text;
};

// The rows of a report with a CSV form, written as its CSV text or, for a
// spreadsheet format, as its sheet; each row gives its fields as the CSV
// shows them, and the sheet reads them by their column's kind.
class TableRows {
 public:
  // CSV text into `out`, the header line at once.
  TableRows(std::ostream& out, std::span<const TableColumn> columns);
  // For a spreadsheet format, the sheet `sheet` packed into `sink`'s file
  // at finish(); for any other, CSV into `out`.
  TableRows(OutputFormat format, std::ostream& out, ReportSink* sink, const SheetName& sheet,
            const std::filesystem::path& temp_dir, std::span<const TableColumn> columns);
  // The same for the report of `ctx`, in its format.
  TableRows(ReportContext& ctx, std::span<const TableColumn> columns)
      : TableRows(ctx.format, ctx.out, &ctx.sink, ctx.sheet, ctx.temp_dir, columns) {}

  void add(std::initializer_list<std::string_view> fields) { add(std::span(fields.begin(), fields.size())); }
  void add(std::span<const std::string_view> fields);

  // Ends the report; fails with the line to print when the sheet cannot be written.
  std::expected<void, std::string> finish();

  // Ends the report as a command's result.
  CommandResult result() {
    if (auto done = finish(); !done) return std::unexpected(done.error());
    return Outcome::Done;
  }

 private:
  std::ostream& out_;
  ReportSink* sink_;
  std::vector<TableColumn> columns_;
  std::optional<SheetFile> sheet_;
  std::vector<SheetCell> cells_;
  std::string line_;
};

}  // namespace tarvik
