#include "report/customers.hpp"

#include <string>

#include "api/api_client.hpp"
#include "util/lower_case.hpp"
#include "format/csv.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "format/json_writer.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "report/subscriptions.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {

namespace {

constexpr std::size_t k_id_width = 8;
constexpr std::size_t k_name_width = 35;

void print_customers_table(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  out << "  " << pad("ID", k_id_width) << "  " << pad("Name", k_name_width) << "  Domain\n";
  out << "  " << pad("──────", k_id_width) << "  " << pad("───────────", k_name_width) << "  ──────\n";
  for (const auto& customer : customers) {
    out << "  " << pad(std::to_string(customer.id), k_id_width) << "  "
        << pad(truncate(terminal_safe(customer.name.value_or("(no name)")), k_name_width), k_name_width)
        << "  " << terminal_safe(customer_domain(customer).value_or("(no domain)")) << '\n';
  }
  out << "\n  " << customers.size() << " customer(s)\n";
}

constexpr TableColumn k_columns[] = {{"ID", CellKind::Number}, {"Name"}, {"Domain"}};

void add_rows(TableRows& rows, const std::vector<CustomerTenant>& customers) {
  for (const auto& customer : customers) {
    rows.add(
        {std::to_string(customer.id), customer.name.value_or(""), customer_domain(customer).value_or("")});
  }
}

void print_customers_csv(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  TableRows rows(out, k_columns);
  add_rows(rows, customers);
}

// The customers in the context's format: a sheet, or as print_customers writes them.
CommandResult write_customers(ReportContext& ctx, const std::vector<CustomerTenant>& customers) {
  if (!is_spreadsheet(ctx.format)) {
    print_customers(ctx.out, customers, ctx.format);
    return Outcome::Done;
  }
  TableRows rows(ctx, k_columns);
  add_rows(rows, customers);
  return rows.result();
}

void print_customers_json(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  auto document = nlohmann::json::array();
  for (const auto& customer : customers) {
    document.push_back({
        {"domain", json_or_null(customer_domain(customer))},
        {"id", customer.id},
        {"name", json_or_null(customer.name)},
    });
  }
  write_json(out, document);
}

}  // namespace

void print_customers(std::ostream& out, const std::vector<CustomerTenant>& customers, OutputFormat format) {
  switch (format) {
    case OutputFormat::Csv:
      return print_customers_csv(out, customers);
    case OutputFormat::Json:
      return print_customers_json(out, customers);
    case OutputFormat::Table:
    case OutputFormat::Ods:
    case OutputFormat::Xlsx:
      return print_customers_table(out, customers);
  }
}

CommandResult customers_list(ReportContext& ctx) {
  ctx.err << "  Fetching customers...\n";
  auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());
  return write_customers(ctx, *customers);
}

CommandResult customers_search(ReportContext& ctx, const std::string& query) {
  ctx.err << "  Searching for \"" << query << "\"...\n";
  auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());

  const auto needle = lower_case(query);
  const auto matches = [&needle](const std::optional<std::string>& field) {
    return lower_case(field.value_or("")).find(needle) != std::string::npos;
  };
  std::vector<CustomerTenant> found;
  for (auto& customer : *customers) {
    if (matches(customer.name) || matches(customer_domain(customer))) found.push_back(std::move(customer));
  }
  return write_customers(ctx, found);
}

CommandResult customers_show(ReportContext& ctx, std::uint64_t id) {
  ctx.err << "  Fetching customer " << id << "...\n";
  const auto customer = ctx.api.get_customer(id);
  if (!customer) return std::unexpected(customer.error());

  ctx.out << "\n"
          << "  Customer:  " << terminal_safe(customer->name.value_or("(no name)")) << "\n"
          << "  ID:        " << customer->id << "\n"
          << "  Domain:    " << terminal_safe(customer_domain(*customer).value_or("(none)")) << "\n"
          << "\n";

  ctx.err << "  Fetching subscriptions...\n";
  const auto subscriptions = ctx.api.get_subscriptions(id);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  if (subscriptions->empty()) {
    ctx.out << "  No subscriptions found.\n";
  } else {
    ctx.out << "  Subscriptions:\n\n";
    print_subscriptions(ctx.out, *subscriptions, ctx.format);
  }
  return {};
}

}  // namespace tarvik
