#pragma once

#include "report/report.hpp"

namespace tarvik {

// Exports one row per subscription of every customer as CSV (also for
// Table), JSON or a spreadsheet packed into the sink's file; the columns
// (compact, or full) are declared once, in licenses.cpp. Each row is
// written as it is collected: to the report file or the spreadsheet, or to
// text held for standard output. A customer whose subscriptions cannot be
// read gets a warning on the error stream, and the command then fails with
// "Incomplete report: ..." once the rest is written; fails with the API's
// error text when the customers cannot be read, or with
// "Failed to write ODS: ...".
CommandResult export_licenses(ReportContext& ctx, bool full);

}  // namespace tarvik
