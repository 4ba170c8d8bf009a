#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/report.hpp"

namespace tarvik {

// What a column of the export holds: a text, an id, a count, a flag
// (true/false) or a price.
enum class ExportValue { Text, Id, Count, Flag, Price };

// One column of the export as a reader of the files sees it.
struct ExportColumn {
  std::string_view csv_header;
  std::string_view key;  // the JSON member name
  bool compact;          // also in the compact export
  ExportValue kind;
};

// Returns the columns of the full export in output order; the compact
// export has those marked compact, in the same order.
const std::vector<ExportColumn>& export_columns();

// Appends the price as the CSV export writes it: two decimals, rounded.
void append_csv_price(std::string& out, double price);

// Exports one row per subscription of every customer as CSV (also for
// Table), JSON or a spreadsheet (ODS or XLSX, the sheet named by the
// context) packed into the sink's file; the columns
// (compact, or full) are declared once, in licenses.cpp. Each row is
// written as it is collected: to the report file or the spreadsheet, or to
// text held for standard output. A customer whose subscriptions cannot be
// read gets a warning on the error stream, and the command then fails with
// "Incomplete report: ..." once the rest is written; fails with the API's
// error text when the customers cannot be read, or with
// "Failed to write ODS: ..." (or XLSX).
CommandResult export_licenses(ReportContext& ctx, bool full);

}  // namespace tarvik
