#pragma once

#include <chrono>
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
#include "format/sheet_writer.hpp"
#include "report/report.hpp"

namespace tarvik {

// Where a report's sheet goes and what it is written with: the sink whose
// file takes it, its name and title, where its rows wait, the document's
// date, and the stream for the warnings of the writing (none: no warning).
struct SheetTarget {
  ReportSink* sink = nullptr;
  SheetName sheet = {};
  std::filesystem::path temp_dir = {};
  std::chrono::system_clock::time_point created = {};
  std::ostream* err = nullptr;
};

// The sheet target of the report of `ctx`.
SheetTarget sheet_target(ReportContext& ctx);

// One sheet in one of the spreadsheet formats, written a row at a time by
// the format's writer (`k_formats`) and packed into the target's file at the
// end. The first row is the header.
class SheetFile {
 public:
  // Starts the sheet in `format`. A sheet holds at most `most_rows`, its
  // header included.
  SheetFile(OutputFormat format, const SheetTarget& target, std::size_t most_rows = k_sheet_rows);
  SheetFile(SheetFile&&) noexcept;
  ~SheetFile();

  void add_row(std::span<const SheetCell> cells);

  // Packs the sheet into the target's file, and warns of the texts cut to
  // fit a cell. Fails with the line to print: "Failed to write ODS: {file}:
  // {reason}" (or XLSX), or, for more rows than a sheet holds, before the
  // file is touched: "{n} rows do not fit one sheet (at most 1,048,575
  // below the header); use --format csv or json".
  std::expected<void, std::string> finish();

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
  // For a spreadsheet format, the sheet packed into `target`'s file at
  // finish(); for any other, CSV into `out`.
  TableRows(OutputFormat format, std::ostream& out, const SheetTarget& target,
            std::span<const TableColumn> columns);
  // The same for the report of `ctx`, in its format.
  TableRows(ReportContext& ctx, std::span<const TableColumn> columns)
      : TableRows(ctx.format, ctx.out, sheet_target(ctx), columns) {}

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
  std::vector<TableColumn> columns_;
  std::optional<SheetFile> sheet_;
  std::vector<SheetCell> cells_;
  std::string line_;
};

// Writes a report in the format of `ctx`, so that a report supplies only
// its forms: `table(out)` or `json(out)` into the report's text, or
// `add_rows(rows)` into the TableRows of `columns` for CSV and every sheet.
template <class Table, class AddRows, class Json>
CommandResult write_report(ReportContext& ctx, std::span<const TableColumn> columns, Table&& table,
                           AddRows&& add_rows, Json&& json) {
  return by_form(
      format_spec(ctx.format).form,
      [&]() -> CommandResult {
        table(ctx.out);
        return Outcome::Done;
      },
      [&]() -> CommandResult {
        TableRows rows(ctx, columns);
        add_rows(rows);
        return rows.result();
      },
      [&]() -> CommandResult {
        json(ctx.out);
        return Outcome::Done;
      });
}

}  // namespace tarvik
