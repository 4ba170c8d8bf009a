#include "report/licenses.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "api/api_client.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/json_writer.hpp"
#include "report/ods.hpp"
#include "report/text.hpp"

namespace tarvik {
namespace {

// The kinds of value a column holds. Each writer handles every kind, so a
// column of a new kind cannot be added without saying how each format
// writes it.
struct TextCell {
  std::string_view text;
};
struct IntegerCell {
  std::variant<std::uint64_t, std::int64_t> value;  // an id or a count
};
struct FlagCell {
  bool value;
};
struct PriceCell {
  double value;
};
using Cell = std::variant<TextCell, IntegerCell, FlagCell, PriceCell>;

struct Column {
  std::string_view csv_header;
  std::string_view ods_header;
  std::string_view key;  // the JSON member name
  bool compact;          // also in the compact export
  Cell (*cell)(const LicenseRow& row);
};

// The columns of the full export in output order; the compact export keeps
// those marked compact, in the same order.
constexpr std::array k_columns = {
    Column{"Customer", "Customer", "customer", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.customer}; }},
    Column{"CustomerID", "CustID", "customer_id", true,
           [](const LicenseRow& row) -> Cell { return IntegerCell{row.customer_id}; }},
    Column{"Domain", "Domain", "domain", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.domain}; }},
    Column{"SubID", "SubID", "subscription_id", true,
           [](const LicenseRow& row) -> Cell { return IntegerCell{row.subscription_id}; }},
    Column{"Product", "Product", "product", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.product}; }},
    Column{"PartNumber", "PartNumber", "part_number", false,
           [](const LicenseRow& row) -> Cell { return TextCell{row.part_number}; }},
    Column{"Seats", "Seats", "seats", true,
           [](const LicenseRow& row) -> Cell { return IntegerCell{row.seats}; }},
    Column{"Status", "Status", "status", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.status}; }},
    Column{"Trial", "Trial", "is_trial", true,
           [](const LicenseRow& row) -> Cell { return FlagCell{row.is_trial}; }},
    Column{"Billing", "Billing", "billing", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.billing}; }},
    Column{"Term", "Term", "term", false, [](const LicenseRow& row) -> Cell { return TextCell{row.term}; }},
    Column{"StartDate", "StartDate", "start_date", false,
           [](const LicenseRow& row) -> Cell { return TextCell{row.start_date}; }},
    Column{"EndDate", "EndDate", "end_date", true,
           [](const LicenseRow& row) -> Cell { return TextCell{row.end_date}; }},
    Column{"AutoRenew", "AutoRenew", "auto_renew", true,
           [](const LicenseRow& row) -> Cell { return FlagCell{row.auto_renew}; }},
    Column{"Price", "Price", "price", false,
           [](const LicenseRow& row) -> Cell { return PriceCell{row.price}; }},
    Column{"Publisher", "Publisher", "publisher", false,
           [](const LicenseRow& row) -> Cell { return TextCell{row.publisher}; }},
};

std::vector<Column> columns(bool full) {
  std::vector<Column> chosen;
  for (const Column& column : k_columns) {
    if (full || column.compact) chosen.push_back(column);
  }
  return chosen;
}

template <typename... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

template <typename Integer>
void append_decimal(std::string& out, Integer value) {
  char buffer[24];  // the longest 64-bit integer with its sign fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_csv_cell(std::string& out, const Cell& cell) {
  std::visit(Overloaded{
                 [&](const TextCell& c) { append_csv_field(out, c.text); },
                 [&](const IntegerCell& c) { std::visit([&](auto n) { append_decimal(out, n); }, c.value); },
                 [&](const FlagCell& c) { out += c.value ? "true" : "false"; },
                 [&](const PriceCell& c) { append_csv_price(out, c.value); },
             },
             cell);
}

void append_json_cell(std::string& out, const Cell& cell) {
  std::visit(
      Overloaded{
          [&](const TextCell& c) { append_json_string(out, c.text); },
          [&](const IntegerCell& c) { std::visit([&](auto n) { append_json_number(out, n); }, c.value); },
          [&](const FlagCell& c) { append_json_bool(out, c.value); },
          [&](const PriceCell& c) { append_json_number(out, c.value); },
      },
      cell);
}

// Ids, counts and prices become number cells (ids above 2^53 are rounded);
// flags become the texts "yes" and "no".
OdsCell ods_cell(const Cell& cell) {
  return std::visit(Overloaded{
                        [](const TextCell& c) -> OdsCell { return c.text; },
                        [](const IntegerCell& c) -> OdsCell {
                          return std::visit([](auto n) { return static_cast<double>(n); }, c.value);
                        },
                        [](const FlagCell& c) -> OdsCell { return yes_no(c.value); },
                        [](const PriceCell& c) -> OdsCell { return c.value; },
                    },
                    cell);
}

constexpr std::size_t k_flush_size = std::size_t{1} << 16;

// Writes the rows as CSV text, one line each after the header.
class CsvRows {
 public:
  CsvRows(std::string& out, bool full) : columns_(columns(full)) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out += ',';
      out += columns_[i].csv_header;
    }
    out += '\n';
  }

  void add(std::string& out, const LicenseRow& row) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out += ',';
      append_csv_cell(out, columns_[i].cell(row));
    }
    out += '\n';
  }

  void finish(std::string&) const {}

 private:
  std::vector<Column> columns_;
};

// Writes the rows as a JSON array of objects, their members in key order.
class JsonRows {
 public:
  explicit JsonRows(bool full) : members_(sorted_by_key(columns(full))), array_(keys(members_)) {}

  void add(std::string& out, const LicenseRow& row) {
    array_.add(out, [&](std::size_t member, std::string& text) {
      append_json_cell(text, members_[member].cell(row));
    });
  }

  void finish(std::string& out) const { array_.finish(out); }

 private:
  static std::vector<Column> sorted_by_key(std::vector<Column> chosen) {
    std::sort(chosen.begin(), chosen.end(), [](const Column& a, const Column& b) { return a.key < b.key; });
    return chosen;
  }
  static std::vector<std::string_view> keys(const std::vector<Column>& members) {
    std::vector<std::string_view> names;
    for (const Column& member : members) names.push_back(member.key);
    return names;
  }

  std::vector<Column> members_;
  JsonObjectArray array_;
};

// Writes CSV or JSON rows through `Rows` to `out` a bounded piece at a time.
template <typename Rows>
void write_rows(std::ostream& out, Rows rows, const std::vector<LicenseRow>& list) {
  std::string buffer;
  for (const LicenseRow& row : list) {
    rows.add(buffer, row);
    if (buffer.size() >= k_flush_size) {
      out << buffer;
      buffer.clear();
    }
  }
  rows.finish(buffer);
  out << buffer;
}

// The header row of a spreadsheet.
std::vector<OdsCell> ods_header(const std::vector<Column>& chosen) {
  std::vector<OdsCell> cells;
  for (const Column& column : chosen) cells.emplace_back(column.ods_header);
  return cells;
}

// Writes the rows of a spreadsheet.
class OdsRows {
 public:
  OdsRows(OdsWriter writer, bool full) : writer_(std::move(writer)), columns_(columns(full)) {
    writer_.add_row(ods_header(columns_));
  }

  void add(const LicenseRow& row) {
    cells_.clear();
    for (const Column& column : columns_) cells_.push_back(ods_cell(column.cell(row)));
    writer_.add_row(cells_);
  }

  std::expected<void, std::string> finish() { return writer_.finish(); }

 private:
  OdsWriter writer_;
  std::vector<Column> columns_;
  std::vector<OdsCell> cells_;
};

// Where the export's text goes while the rows are collected. Into a report
// file the text is written as it comes, so that the rows never sit in
// memory whole; the file takes its place only once the run ends well. Text
// for standard output is held until the rows are all collected, so that it
// follows the progress lines as it always did.
class ReportText {
 public:
  explicit ReportText(ReportContext& ctx) : ctx_(ctx), streamed_(ctx.out_path.has_value()) {}

  std::string& buffer() { return buffer_; }

  // Passes on or puts aside a full buffer.
  void collect() {
    if (buffer_.size() < k_flush_size) return;
    if (streamed_) {
      ctx_.out << buffer_;
      buffer_.clear();
    } else {
      held_.push_back(std::move(buffer_));
      buffer_ = {};
    }
  }

  // Writes what was held and what is left.
  void write() {
    for (const std::string& piece : held_) ctx_.out << piece;
    held_.clear();
    ctx_.out << buffer_;
    buffer_.clear();
  }

 private:
  ReportContext& ctx_;
  bool streamed_;
  std::string buffer_;
  std::vector<std::string> held_;  // whole pieces, so that no copy of all of it is ever made
};

// The kind of value a column's cells hold, read off the cell it makes.
ExportValue value_kind(const Column& column) {
  return std::visit(Overloaded{
                        [](const TextCell&) { return ExportValue::Text; },
                        [](const IntegerCell& c) {
                          return std::holds_alternative<std::uint64_t>(c.value) ? ExportValue::Id
                                                                                : ExportValue::Count;
                        },
                        [](const FlagCell&) { return ExportValue::Flag; },
                        [](const PriceCell&) { return ExportValue::Price; },
                    },
                    column.cell(LicenseRow{}));
}

}  // namespace

std::vector<ExportColumn> export_columns() {
  std::vector<ExportColumn> chosen;
  for (const Column& column : k_columns)
    chosen.push_back({column.csv_header, column.key, column.compact, value_kind(column)});
  return chosen;
}

void append_csv_price(std::string& out, double price) {
  char buffer[400];  // the longest fixed form of a double with two decimals fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed, 2);
  out.append(buffer, result.ptr);
}

void fill_license_row(LicenseRow& row, const CustomerTenant& customer, const Subscription& subscription) {
  const auto& product = subscription.product;
  const auto& publisher = subscription.publisher;
  row.customer.assign(customer.name.value_or(""));
  row.customer_id = customer.id;
  row.domain.assign(customer.domain.value_or(""));
  row.subscription_id = subscription.id;
  row.product = product_name(subscription);
  row.part_number.assign(product && product->part_number ? std::string_view(*product->part_number) : "");
  row.seats = subscription.quantity.value_or(0);
  row.status.assign(status_label(subscription.status));
  row.is_trial = subscription.is_trial.value_or(false);
  row.billing.assign(billing_label(subscription.billing_cycle));
  row.term.assign(subscription.term_duration ? std::string_view(*subscription.term_duration) : "");
  row.start_date = format_date(subscription.start_date);
  row.end_date = format_date(effective_end_date(subscription));
  row.auto_renew = subscription.auto_renew_enabled.value_or(false);
  row.price = subscription.sales_price.value_or(0.0);
  row.publisher.assign(publisher && publisher->name ? std::string_view(*publisher->name) : "");
}

LicenseRow license_row(const CustomerTenant& customer, const Subscription& subscription) {
  LicenseRow row;
  fill_license_row(row, customer, subscription);
  return row;
}

void write_licenses_csv(std::ostream& out, const std::vector<LicenseRow>& rows, bool full) {
  std::string header;
  CsvRows csv(header, full);
  out << header;
  write_rows(out, std::move(csv), rows);
}

void write_licenses_json(std::ostream& out, const std::vector<LicenseRow>& rows, bool full) {
  write_rows(out, JsonRows(full), rows);
}

std::expected<void, std::string> write_licenses_ods(const std::filesystem::path& path,
                                                    const std::vector<LicenseRow>& rows, bool full) {
  auto writer = OdsWriter::create(path, "Licenses");
  if (!writer) return std::unexpected(writer.error());
  OdsRows ods(std::move(*writer), full);
  for (const LicenseRow& row : rows) ods.add(row);
  return ods.finish();
}

CommandResult export_licenses(ReportContext& ctx, bool full) {
  ctx.err << "  Exporting " << (full ? "full" : "compact") << " license overview...\n" << std::flush;
  const auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());

  // The rows go to their format as they are collected; none is kept.
  ReportText text(ctx);
  std::optional<CsvRows> csv;
  std::optional<JsonRows> json;
  std::optional<OdsRows> ods;
  std::optional<std::string> ods_failure;  // reported where a failure to write always was
  const std::string ods_shown = ctx.out_path.value_or("licenses.ods");
  switch (ctx.format) {
    case OutputFormat::Table:
    case OutputFormat::Csv:
      csv.emplace(text.buffer(), full);
      break;
    case OutputFormat::Json:
      json.emplace(full);
      break;
    case OutputFormat::Ods:
      if (auto writer = OdsWriter::create(ctx.cwd / ods_shown, "Licenses")) {
        ods.emplace(std::move(*writer), full);
      } else {
        ods_failure = writer.error();
      }
      break;
  }

  std::size_t row_count = 0;
  LicenseRow row;
  const auto skipped = visit_customers(
      ctx, *customers, true, [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
        if (!*subscriptions) return;
        for (const Subscription& subscription : **subscriptions) {
          fill_license_row(row, customer, subscription);
          ++row_count;
          if (csv) csv->add(text.buffer(), row);
          if (json) json->add(text.buffer(), row);
          if (ods) ods->add(row);
          text.collect();
        }
      });
  if (!skipped) return std::unexpected(skipped.error());
  ctx.err << "  Collected " << row_count << " license(s) from " << customers->size() << " customer(s)\n"
          << std::flush;

  switch (ctx.format) {
    case OutputFormat::Table:
    case OutputFormat::Csv:
      text.write();
      if (!ctx.out_path) {
        ctx.out << std::flush;
        ctx.err << "  Tip: use --out licenses.csv or --out licenses.ods to save to file\n" << std::flush;
      }
      break;
    case OutputFormat::Json:
      json->finish(text.buffer());
      text.write();
      break;
    case OutputFormat::Ods: {
      if (ods) {
        if (auto written = ods->finish(); !written) ods_failure = written.error();
      }
      if (ods_failure) return std::unexpected("Failed to write ODS: " + ods_shown + ": " + *ods_failure);
      ctx.err << "  ✅ Saved: " << ods_shown << "\n" << std::flush;
      break;
    }
  }
  if (*skipped > 0) return std::unexpected(incomplete_report_error(*skipped));
  return {};
}

}  // namespace tarvik
