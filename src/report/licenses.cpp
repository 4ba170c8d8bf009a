#include "report/licenses.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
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

// The price with exactly two decimals, rounded, as in 12.50.
void append_price(std::string& out, double price) {
  char buffer[400];  // the longest fixed form of a double with two decimals fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed, 2);
  out.append(buffer, result.ptr);
}

void append_csv_cell(std::string& out, const Cell& cell) {
  std::visit(Overloaded{
                 [&](const TextCell& c) { append_csv_field(out, c.text); },
                 [&](const IntegerCell& c) { std::visit([&](auto n) { append_decimal(out, n); }, c.value); },
                 [&](const FlagCell& c) { out += c.value ? "true" : "false"; },
                 [&](const PriceCell& c) { append_price(out, c.value); },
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

}  // namespace

LicenseRow license_row(const CustomerTenant& customer, const Subscription& subscription) {
  const auto& product = subscription.product;
  const auto& publisher = subscription.publisher;
  return LicenseRow{
      .customer = customer.name.value_or(""),
      .customer_id = customer.id,
      .domain = customer.domain.value_or(""),
      .subscription_id = subscription.id,
      .product = product_name(subscription),
      .part_number = product && product->part_number ? *product->part_number : "",
      .seats = subscription.quantity.value_or(0),
      .status = std::string{status_label(subscription.status)},
      .is_trial = subscription.is_trial.value_or(false),
      .billing = std::string{billing_label(subscription.billing_cycle)},
      .term = subscription.term_duration.value_or(""),
      .start_date = format_date(subscription.start_date),
      .end_date = format_date(effective_end_date(subscription)),
      .auto_renew = subscription.auto_renew_enabled.value_or(false),
      .price = subscription.sales_price.value_or(0.0),
      .publisher = publisher && publisher->name ? *publisher->name : "",
  };
}

void write_licenses_csv(std::ostream& out, const std::vector<LicenseRow>& rows, bool full) {
  const std::vector<Column> chosen = columns(full);
  std::string buffer;
  for (const Column& column : chosen) {
    if (!buffer.empty()) buffer += ',';
    buffer += column.csv_header;
  }
  buffer += '\n';
  for (const LicenseRow& row : rows) {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (i > 0) buffer += ',';
      append_csv_cell(buffer, chosen[i].cell(row));
    }
    buffer += '\n';
    if (buffer.size() >= k_flush_size) {
      out << buffer;
      buffer.clear();
    }
  }
  out << buffer;
}

void write_licenses_json(std::ostream& out, const std::vector<LicenseRow>& rows, bool full) {
  std::vector<Column> members = columns(full);
  std::sort(members.begin(), members.end(), [](const Column& a, const Column& b) { return a.key < b.key; });
  std::vector<std::string_view> keys;
  for (const Column& member : members) keys.push_back(member.key);
  write_json_objects(out, keys, rows.size(), [&](std::size_t row, std::size_t member, std::string& buffer) {
    append_json_cell(buffer, members[member].cell(rows[row]));
  });
}

std::expected<void, std::string> write_licenses_ods(const std::filesystem::path& path,
                                                    const std::vector<LicenseRow>& rows, bool full) {
  const std::vector<Column> chosen = columns(full);
  return write_ods(path, "Licenses", rows.size() + 1, [&](std::size_t index, std::vector<OdsCell>& cells) {
    for (const Column& column : chosen) {
      cells.push_back(index == 0 ? OdsCell{column.ods_header} : ods_cell(column.cell(rows[index - 1])));
    }
  });
}

CommandResult export_licenses(ReportContext& ctx, bool full) {
  ctx.err << "  Exporting " << (full ? "full" : "compact") << " license overview...\n" << std::flush;
  const auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());

  std::vector<LicenseRow> rows;
  const auto skipped = visit_customers(
      ctx, *customers, true, [&](const CustomerTenant& customer, const SubscriptionList* subscriptions) {
        if (!*subscriptions) return;
        for (const Subscription& subscription : **subscriptions)
          rows.push_back(license_row(customer, subscription));
      });
  if (!skipped) return std::unexpected(skipped.error());
  ctx.err << "  Collected " << rows.size() << " license(s) from " << customers->size() << " customer(s)\n"
          << std::flush;

  switch (ctx.format) {
    case OutputFormat::Table:
    case OutputFormat::Csv:
      write_licenses_csv(ctx.out, rows, full);
      if (!ctx.out_path) {
        ctx.out << std::flush;
        ctx.err << "  Tip: use --out licenses.csv or --out licenses.ods to save to file\n" << std::flush;
      }
      break;
    case OutputFormat::Json: write_licenses_json(ctx.out, rows, full); break;
    case OutputFormat::Ods: {
      const std::string shown = ctx.out_path.value_or("licenses.ods");
      const auto written = write_licenses_ods(ctx.cwd / shown, rows, full);
      if (!written) return std::unexpected("Failed to write ODS: " + shown + ": " + written.error());
      ctx.err << "  ✅ Saved: " << shown << "\n" << std::flush;
      break;
    }
  }
  if (*skipped > 0) return std::unexpected(incomplete_report_error(*skipped));
  return {};
}

}  // namespace tarvik
