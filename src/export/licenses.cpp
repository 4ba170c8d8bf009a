#include "export/licenses.hpp"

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
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "format/ods.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/sheet.hpp"
#include "util/decimal.hpp"
#include "util/flush_size.hpp"
#include "util/held_text.hpp"
#include "util/overloaded.hpp"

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
struct DateCell {
  std::string_view text;  // as format_date writes it
};
using Cell = std::variant<TextCell, IntegerCell, FlagCell, PriceCell, DateCell>;

// Reads a column's value from a subscription and its customer. A text
// computed for the cell is kept in `scratch`, the column's own, until the
// next row.
using ReadCell = Cell (*)(const CustomerTenant& customer, const Subscription& subscription,
                          std::string& scratch);

// Reads a column's value from the organization of the row.
using ReadOrganizationCell = Cell (*)(const Organization& organization);

struct Column {
  std::string_view csv_header;
  std::string_view ods_header;
  std::string_view key;  // the JSON member name
  bool compact;          // also in the compact export
  ReadCell cell;
  // Set for the organization's columns, which lead an export of every
  // organization (`--org all`) and no other; `cell` then gives a value of
  // the column's kind.
  ReadOrganizationCell organization_cell = nullptr;
};

std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// The columns of the full export in output order; the compact export keeps
// those marked compact, in the same order. Absent values take their
// defaults: empty text, 0, false, or the display placeholders.
constexpr Column k_columns[] = {
    {"OrganizationID", "OrganizationID", "organization_id", true,
     [](const auto&, const auto&, auto&) -> Cell { return IntegerCell{std::uint64_t{0}}; },
     [](const Organization& organization) -> Cell { return IntegerCell{organization.id}; }},
    {"Organization", "Organization", "organization", true,
     [](const auto&, const auto&, auto&) -> Cell { return TextCell{}; },
     [](const Organization& organization) -> Cell { return TextCell{text_or_empty(organization.name)}; }},
    {"Customer", "Customer", "customer", true,
     [](const auto& customer, const auto&, auto&) -> Cell { return TextCell{text_or_empty(customer.name)}; }},
    {"CustomerID", "CustID", "customer_id", true,
     [](const auto& customer, const auto&, auto&) -> Cell { return IntegerCell{customer.id}; }},
    {"Domain", "Domain", "domain", true,
     [](const auto& customer, const auto&, auto&) -> Cell {
       return TextCell{text_or_empty(customer_domain(customer))};
     }},
    {"SubID", "SubID", "subscription_id", true,
     [](const auto&, const auto& subscription, auto&) -> Cell { return IntegerCell{subscription.id}; }},
    {"Product", "Product", "product", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return TextCell{product_name_view(subscription)};
     }},
    {"PartNumber", "PartNumber", "part_number", false,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       const auto& product = subscription.product;
       return TextCell{product ? text_or_empty(product->part_number) : std::string_view()};
     }},
    {"Seats", "Seats", "seats", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return IntegerCell{std::int64_t{subscription.quantity.value_or(0)}};
     }},
    {"Status", "Status", "status", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return TextCell{status_label(subscription.status)};
     }},
    {"Trial", "Trial", "is_trial", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return FlagCell{subscription.is_trial.value_or(false)};
     }},
    {"Billing", "Billing", "billing", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return TextCell{billing_label(subscription.billing_cycle)};
     }},
    {"Term", "Term", "term", false,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return TextCell{text_or_empty(subscription.term_duration)};
     }},
    {"StartDate", "StartDate", "start_date", false,
     [](const auto&, const auto& subscription, auto& scratch) -> Cell {
       scratch = format_date(effective_start_date(subscription));
       return DateCell{scratch};
     }},
    {"EndDate", "EndDate", "end_date", true,
     [](const auto&, const auto& subscription, auto& scratch) -> Cell {
       scratch = format_date(effective_end_date(subscription));
       return DateCell{scratch};
     }},
    {"AutoRenew", "AutoRenew", "auto_renew", true,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return FlagCell{subscription.auto_renew_enabled.value_or(false)};
     }},
    {"Price", "Price", "price", false,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       return PriceCell{subscription.sales_price.value_or(0.0)};
     }},
    {"Publisher", "Publisher", "publisher", false,
     [](const auto&, const auto& subscription, auto&) -> Cell {
       const auto& publisher = subscription.publisher;
       return TextCell{publisher ? text_or_empty(publisher->name) : std::string_view()};
     }},
};

// The columns of one export: full or compact, with the organization's
// columns or without.
struct Width {
  bool full = false;
  bool every_organization = false;
};

std::vector<Column> columns(Width width) {
  std::vector<Column> chosen;
  for (const Column& column : k_columns) {
    if (column.organization_cell != nullptr && !width.every_organization) continue;
    if (width.full || column.compact) chosen.push_back(column);
  }
  return chosen;
}

void append_csv_cell(std::string& out, const Cell& cell) {
  std::visit(Overloaded{
                 [&](const TextCell& c) { append_csv_field(out, c.text); },
                 [&](const IntegerCell& c) { std::visit([&](auto n) { append_decimal(out, n); }, c.value); },
                 [&](const FlagCell& c) { out += c.value ? "true" : "false"; },
                 [&](const PriceCell& c) { append_csv_price(out, c.value); },
                 [&](const DateCell& c) { append_csv_field(out, c.text); },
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
          [&](const DateCell& c) { append_json_string(out, c.text); },
      },
      cell);
}

double number(const IntegerCell& cell) {
  return std::visit([](auto n) { return static_cast<double>(n); }, cell.value);
}

// Ids, counts and prices become number cells (ids above 2^53 are rounded),
// prices shown with two decimals; flags become the texts "yes" and "no";
// dates are date cells, empty for "—" (a text that is no date stays a
// text).
SheetCell sheet_cell(const Cell& cell) {
  return std::visit(Overloaded{
                        [](const TextCell& c) -> SheetCell { return c.text; },
                        [](const IntegerCell& c) -> SheetCell { return number(c); },
                        [](const FlagCell& c) -> SheetCell { return yes_no(c.value); },
                        [](const PriceCell& c) -> SheetCell { return SheetPrice{c.value}; },
                        [](const DateCell& c) -> SheetCell {
                          if (const auto date = sheet_date(c.text)) return *date;
                          if (c.text.empty() || c.text == "—") return SheetEmpty{};
                          return c.text;
                        },
                    },
                    cell);
}

// The chosen columns of one export, each with the room its computed texts
// need while the row is written.
class RowReader {
 public:
  explicit RowReader(std::vector<Column> chosen) : columns_(std::move(chosen)), scratch_(columns_.size()) {}

  const std::vector<Column>& columns() const { return columns_; }

  // Sets the organization of the rows read next.
  void set_organization(const Organization* organization) { organization_ = organization; }

  Cell cell(std::size_t column, const CustomerTenant& customer, const Subscription& subscription) {
    const Column& chosen = columns_[column];
    if (chosen.organization_cell != nullptr && organization_ != nullptr)
      return chosen.organization_cell(*organization_);
    return chosen.cell(customer, subscription, scratch_[column]);
  }

 private:
  std::vector<Column> columns_;
  std::vector<std::string> scratch_;
  const Organization* organization_ = nullptr;
};

// Writes the rows as CSV text, one line each after the header.
class CsvRows {
 public:
  CsvRows(std::string& out, Width width) : reader_(columns(width)) {
    for (std::size_t i = 0; i < reader_.columns().size(); ++i) {
      if (i > 0) out += ',';
      out += reader_.columns()[i].csv_header;
    }
    out += '\n';
  }

  void set_organization(const Organization* organization) { reader_.set_organization(organization); }

  void add(std::string& out, const CustomerTenant& customer, const Subscription& subscription) {
    for (std::size_t i = 0; i < reader_.columns().size(); ++i) {
      if (i > 0) out += ',';
      append_csv_cell(out, reader_.cell(i, customer, subscription));
    }
    out += '\n';
  }

 private:
  RowReader reader_;
};

// Writes the rows as a JSON array of objects, their members in key order.
class JsonRows {
 public:
  explicit JsonRows(Width width) : reader_(sorted_by_key(columns(width))), array_(keys(reader_.columns())) {}

  void set_organization(const Organization* organization) { reader_.set_organization(organization); }

  void add(std::string& out, const CustomerTenant& customer, const Subscription& subscription) {
    array_.add(out, [&](std::size_t member, std::string& text) {
      append_json_cell(text, reader_.cell(member, customer, subscription));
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

  RowReader reader_;
  JsonObjectArray array_;
};

// Writes the rows of a spreadsheet: ODS with its own header texts, every
// other sheet with those of CSV.
class SheetRows {
 public:
  SheetRows(ReportContext& ctx, Width width)
      : sheet_(ctx.format, sheet_target(ctx)), reader_(columns(width)) {
    const bool ods = ctx.format == OutputFormat::Ods;
    for (const Column& column : reader_.columns())
      cells_.emplace_back(ods ? column.ods_header : column.csv_header);
    sheet_.add_row(cells_);
  }

  void set_organization(const Organization* organization) { reader_.set_organization(organization); }

  void add(const CustomerTenant& customer, const Subscription& subscription) {
    cells_.clear();
    const std::size_t count = reader_.columns().size();
    for (std::size_t i = 0; i < count; ++i)
      cells_.push_back(sheet_cell(reader_.cell(i, customer, subscription)));
    sheet_.add_row(cells_);
  }

  std::expected<void, std::string> finish() { return sheet_.finish(); }

 private:
  SheetFile sheet_;
  RowReader reader_;
  std::vector<SheetCell> cells_;
};

// Where the export's text goes while the rows are collected. Into a report
// file the text is written as it comes, so that the rows never sit in
// memory whole; the file takes its place only once the run ends well. Text
// for standard output is held until the rows are all collected, so that it
// follows the progress lines as it always did.
class ReportText {
 public:
  explicit ReportText(ReportContext& ctx)
      : ctx_(ctx), streamed_(ctx.sink.is_file()), held_(ctx.temp_dir, ctx.held_in_memory) {}

  std::string& buffer() { return buffer_; }

  // Passes on or puts aside a full buffer.
  void collect() {
    if (buffer_.size() < k_flush_size) return;
    if (streamed_) {
      ctx_.out << buffer_;
    } else if (auto held = held_.append(buffer_); !held && !failure_) {
      failure_ = held.error();
    }
    buffer_.clear();
  }

  // Writes what was held and what is left; fails when the text could not
  // be held.
  std::expected<void, std::string> write() {
    if (failure_) return std::unexpected("Cannot hold the report for standard output: " + *failure_);
    if (auto written = held_.write_to(ctx_.out); !written) {
      return std::unexpected("Cannot hold the report for standard output: " + written.error());
    }
    ctx_.out << buffer_;
    buffer_.clear();
    return {};
  }

 private:
  ReportContext& ctx_;
  bool streamed_;
  std::string buffer_;
  HeldText held_;
  std::optional<std::string> failure_;
};

// The kind of value a column's cells hold, read off the cell it makes.
ExportValue value_kind(const Column& column) {
  std::string scratch;
  return std::visit(Overloaded{
                        [](const TextCell&) { return ExportValue::Text; },
                        [](const IntegerCell& c) {
                          return std::holds_alternative<std::uint64_t>(c.value) ? ExportValue::Id
                                                                                : ExportValue::Count;
                        },
                        [](const FlagCell&) { return ExportValue::Flag; },
                        [](const PriceCell&) { return ExportValue::Price; },
                        [](const DateCell&) { return ExportValue::Text; },
                    },
                    column.cell(CustomerTenant{}, Subscription{}, scratch));
}

// The writer of the export's format, made when its header can be written:
// CSV (also for the table), JSON, or a sheet.
struct RowWriters {
  std::optional<CsvRows> csv;
  std::optional<JsonRows> json;
  std::optional<SheetRows> sheet;

  bool started() const { return csv || json || sheet; }

  void start(ReportContext& ctx, ReportText& text, const Width& width) {
    // The table of the export is its CSV.
    const FormatForm form = format_spec(ctx.format).form;
    by_form(
        form, [&] { csv.emplace(text.buffer(), width); },
        [&] {
          if (form == FormatForm::Sheet) {
            sheet.emplace(ctx, width);
          } else {
            csv.emplace(text.buffer(), width);
          }
        },
        [&] { json.emplace(width); });
  }

  void set_organization(const Organization* organization) {
    if (csv) csv->set_organization(organization);
    if (json) json->set_organization(organization);
    if (sheet) sheet->set_organization(organization);
  }

  void add(ReportText& text, const CustomerTenant& customer, const Subscription& subscription) {
    if (csv) csv->add(text.buffer(), customer, subscription);
    if (json) json->add(text.buffer(), customer, subscription);
    if (sheet) sheet->add(customer, subscription);
    text.collect();
  }
};

}  // namespace

const std::vector<ExportColumn>& export_columns() {
  static const std::vector<ExportColumn> all = [] {
    std::vector<ExportColumn> chosen;
    for (const Column& column : k_columns)
      chosen.push_back({column.csv_header, column.key, column.compact, value_kind(column)});
    return chosen;
  }();
  return all;
}

using Skipped = std::expected<std::size_t, std::string>;

void append_csv_price(std::string& out, double price) {
  char buffer[400];  // the longest fixed form of a double with two decimals fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed, 2);
  out.append(buffer, result.ptr);
}

CommandResult export_licenses(ReportContext& ctx, bool full) {
  ctx.err << "  Exporting " << (full ? "full" : "compact") << " license overview...\n" << std::flush;
  const Width width{.full = full, .every_organization = covers_every_organization(ctx)};

  // The rows go to their format as they are collected; none is kept.
  ReportText text(ctx);
  RowWriters writers;
  std::size_t row_count = 0;
  std::size_t customer_count = 0;
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, OrganizationFailure> {
        const auto customers = fetch_customers(ctx);
        if (!customers) return std::unexpected(customers.error());
        // The header waits for the first customer listing that reads.
        if (!writers.started()) writers.start(ctx, text, width);
        writers.set_organization(organization);
        customer_count += customers->size();
        const std::size_t rows_before = row_count;
        Skipped skipped = visit_customers(
            ctx, *customers, true,
            [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
              if (!*subscriptions) return;
              for (const Subscription& subscription : **subscriptions) {
                ++row_count;
                writers.add(text, customer, subscription);
              }
            },
            EndDates::Needed);
        // Rows of it written already cannot be taken back.
        if (!skipped) return std::unexpected(OrganizationFailure(skipped.error(), row_count != rows_before));
        return *skipped;
      });
  if (!left_out) return std::unexpected(left_out.error());
  ctx.err << "  Collected " << row_count << " license(s) from " << customer_count << " customer(s)\n"
          << std::flush;

  if (writers.sheet) {
    if (auto written = writers.sheet->finish(); !written) return std::unexpected(written.error());
    ctx.sink.announce_when_saved(ctx.err);
  } else {
    if (writers.json) writers.json->finish(text.buffer());
    if (auto written = text.write(); !written) return std::unexpected(written.error());
    if (writers.csv && !ctx.sink.is_file()) {
      ctx.out << std::flush;
      ctx.err << "  Tip: use --out licenses.csv or --out licenses.ods to save to file\n" << std::flush;
    }
  }
  return report_result(*left_out);
}

}  // namespace tarvik
