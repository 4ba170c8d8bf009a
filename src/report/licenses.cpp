#include "report/licenses.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "api/api_client.hpp"
#include "report/display.hpp"
#include "report/json_writer.hpp"
#include "report/ods.hpp"
#include "report/text.hpp"

namespace tarvik {
namespace {

enum class Field {
  customer,
  customer_id,
  domain,
  subscription_id,
  product,
  part_number,
  seats,
  status,
  is_trial,
  billing,
  term,
  start_date,
  end_date,
  auto_renew,
  price,
  publisher,
};

struct Column {
  Field field;
  std::string_view csv_header;
  std::string_view ods_header;
  std::string_view key;  // the JSON member name
  bool compact;          // also in the compact export
};

// The columns of the full export in output order; the compact export keeps
// those marked compact, in the same order.
constexpr std::array k_columns = {
    Column{Field::customer, "Customer", "Customer", "customer", true},
    Column{Field::customer_id, "CustomerID", "CustID", "customer_id", true},
    Column{Field::domain, "Domain", "Domain", "domain", true},
    Column{Field::subscription_id, "SubID", "SubID", "subscription_id", true},
    Column{Field::product, "Product", "Product", "product", true},
    Column{Field::part_number, "PartNumber", "PartNumber", "part_number", false},
    Column{Field::seats, "Seats", "Seats", "seats", true},
    Column{Field::status, "Status", "Status", "status", true},
    Column{Field::is_trial, "Trial", "Trial", "is_trial", true},
    Column{Field::billing, "Billing", "Billing", "billing", true},
    Column{Field::term, "Term", "Term", "term", false},
    Column{Field::start_date, "StartDate", "StartDate", "start_date", false},
    Column{Field::end_date, "EndDate", "EndDate", "end_date", true},
    Column{Field::auto_renew, "AutoRenew", "AutoRenew", "auto_renew", true},
    Column{Field::price, "Price", "Price", "price", false},
    Column{Field::publisher, "Publisher", "Publisher", "publisher", false},
};

std::vector<Column> columns(bool full) {
  std::vector<Column> chosen;
  for (const Column& column : k_columns) {
    if (full || column.compact) chosen.push_back(column);
  }
  return chosen;
}

// The text fields of a row; the other fields are numbers or flags.
const std::string* text_field(const LicenseRow& row, Field field) {
  switch (field) {
    case Field::customer: return &row.customer;
    case Field::domain: return &row.domain;
    case Field::product: return &row.product;
    case Field::part_number: return &row.part_number;
    case Field::status: return &row.status;
    case Field::billing: return &row.billing;
    case Field::term: return &row.term;
    case Field::start_date: return &row.start_date;
    case Field::end_date: return &row.end_date;
    case Field::publisher: return &row.publisher;
    default: return nullptr;
  }
}

template <typename Number>
void append_decimal(std::string& out, Number value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The price with exactly two decimals, rounded, as in 12.50.
void append_price(std::string& out, double price) {
  char buffer[400];  // the longest fixed form of a double with two decimals fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, price, std::chars_format::fixed, 2);
  out.append(buffer, result.ptr);
}

std::string csv_cell(const LicenseRow& row, Field field) {
  if (const std::string* text = text_field(row, field)) return csv_field(*text);
  std::string cell;
  switch (field) {
    case Field::customer_id: append_decimal(cell, row.customer_id); break;
    case Field::subscription_id: append_decimal(cell, row.subscription_id); break;
    case Field::seats: append_decimal(cell, row.seats); break;
    case Field::is_trial: cell = row.is_trial ? "true" : "false"; break;
    case Field::auto_renew: cell = row.auto_renew ? "true" : "false"; break;
    case Field::price: append_price(cell, row.price); break;
    default: break;
  }
  return cell;
}

void append_json_value(std::string& out, const LicenseRow& row, Field field) {
  if (const std::string* text = text_field(row, field)) return append_json_string(out, *text);
  switch (field) {
    case Field::customer_id: return append_json_number(out, row.customer_id);
    case Field::subscription_id: return append_json_number(out, row.subscription_id);
    case Field::seats: return append_json_number(out, row.seats);
    case Field::is_trial: return append_json_bool(out, row.is_trial);
    case Field::auto_renew: return append_json_bool(out, row.auto_renew);
    case Field::price: return append_json_number(out, row.price);
    default: return;
  }
}

OdsCell ods_cell(const LicenseRow& row, Field field) {
  if (const std::string* text = text_field(row, field)) return std::string_view{*text};
  switch (field) {
    case Field::customer_id: return static_cast<double>(row.customer_id);
    case Field::subscription_id: return static_cast<double>(row.subscription_id);
    case Field::seats: return static_cast<double>(row.seats);
    case Field::is_trial: return yes_no(row.is_trial);
    case Field::auto_renew: return yes_no(row.auto_renew);
    case Field::price: return row.price;
    default: return std::string_view{};
  }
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
      buffer += csv_cell(row, chosen[i].field);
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
    append_json_value(buffer, rows[row], members[member].field);
  });
}

std::expected<void, std::string> write_licenses_ods(const std::filesystem::path& path,
                                                    const std::vector<LicenseRow>& rows, bool full) {
  const std::vector<Column> chosen = columns(full);
  return write_ods(path, "Licenses", rows.size() + 1, [&](std::size_t index, std::vector<OdsCell>& cells) {
    for (const Column& column : chosen) {
      cells.push_back(index == 0 ? OdsCell{column.ods_header} : ods_cell(rows[index - 1], column.field));
    }
  });
}

CommandResult export_licenses(ReportContext& ctx, bool full) {
  ctx.err << "  Exporting " << (full ? "full" : "compact") << " license overview...\n" << std::flush;
  const auto customers = ctx.api.get_customers();
  if (!customers) return std::unexpected(customers.error());

  std::vector<LicenseRow> rows;
  std::size_t skipped = 0;
  for (const CustomerTenant& customer : *customers) {
    const auto subscriptions = ctx.api.get_subscriptions(customer.id);
    if (!subscriptions) {
      ctx.err << skipped_customer_warning(customer, subscriptions.error()) << std::flush;
      ++skipped;
      continue;
    }
    for (const Subscription& subscription : *subscriptions) rows.push_back(license_row(customer, subscription));
  }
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
  if (skipped > 0) return std::unexpected(incomplete_report_error(skipped));
  return {};
}

}  // namespace tarvik
