#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "report/report.hpp"

namespace tarvik {

// One exported subscription, flattened to plain values.
struct LicenseRow {
  std::string customer;
  std::uint64_t customer_id = 0;
  std::string domain;
  std::uint64_t subscription_id = 0;
  std::string product;
  std::string part_number;
  std::int64_t seats = 0;
  std::string status;
  bool is_trial = false;
  std::string billing;
  std::string term;
  std::string start_date;
  std::string end_date;
  bool auto_renew = false;
  double price = 0.0;
  std::string publisher;
};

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
std::vector<ExportColumn> export_columns();

// Appends the price as the CSV export writes it: two decimals, rounded.
void append_csv_price(std::string& out, double price);

// Fills `row` for one subscription of the customer, absent values replaced
// by their defaults; reusing one row spares allocating its texts anew.
void fill_license_row(LicenseRow& row, const CustomerTenant& customer, const Subscription& subscription);

// Returns the row for one subscription of the customer (see fill_license_row).
LicenseRow license_row(const CustomerTenant& customer, const Subscription& subscription);

// Writes the rows as CSV, compact (11 columns) or full (16). Cannot fail.
void write_licenses_csv(std::ostream& out, const std::vector<LicenseRow>& rows, bool full);

// Writes the rows as a pretty-printed JSON array, one object per row with
// its members in key order. Cannot fail.
void write_licenses_json(std::ostream& out, const std::vector<LicenseRow>& rows, bool full);

// Writes the rows as an ODS file with one sheet, "Licenses", under a header
// row; fails with the writer's error text.
std::expected<void, std::string> write_licenses_ods(const std::filesystem::path& path,
                                                    const std::vector<LicenseRow>& rows, bool full);

// Exports one row per subscription of every customer as CSV (also for
// Table), JSON or an ODS file. Each row is written as it is collected: to
// the report file or the spreadsheet, which take their place only at the
// end, or to text held for standard output. A customer whose subscriptions cannot be read
// gets a warning on the error stream, and the command then fails with
// "Incomplete report: ..." once the rest is written; fails with the API's
// error text when the customers cannot be read, or with
// "Failed to write ODS: ...".
CommandResult export_licenses(ReportContext& ctx, bool full);

}  // namespace tarvik
