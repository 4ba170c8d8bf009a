/*
 * Carries out the customer commands: listing, searching and showing a single customer. List and
 * search take the same path, from fetch_customers through an optional filter to a writer for the
 * chosen format. Under every organization, write_every_organization repeats that path for each
 * one: tables are printed as it goes, while JSON and rows are gathered across organizations and
 * completed at the end. Showing one customer goes its own way, reading the customer first and its
 * subscriptions after. Reports go to the context's output, and progress messages to its error
 * stream.
 */
#include "report/customers.hpp"

#include <functional>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/customer_feed.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "report/subscriptions.hpp"
#include "util/lower_case.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {

namespace {

constexpr std::size_t k_id_width = 8;
constexpr std::size_t k_name_width = 35;

void print_customers_table(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  out << "  " << pad("ID", k_id_width) << "  " << pad("Name", k_name_width) << "  Domain\n";
  out << "  " << pad("──────", k_id_width) << "  " << pad("───────────", k_name_width) << "  ──────\n";
  for (const auto& customer : customers) {
    // Control characters are dealt with before the cut, so that the width is measured on the text
    // really printed. An ASCII name of 40 letters keeps 34 and gets an ellipsis, which makes 35
    // columns. The domain comes last and needs neither cut nor padding.
    out << "  " << pad(std::to_string(customer.id), k_id_width) << "  "
        << pad(truncate(terminal_safe(customer_name_or(customer, "(no name)")), k_name_width), k_name_width)
        << "  " << terminal_safe(customer_domain(customer).value_or("(no domain)")) << '\n';
  }
  out << "\n  " << customers.size() << " customer(s)\n";
}

// The order must match the cells in add_rows; CSV, sheets and the rows of every organization all
// use these columns.
constexpr TableColumn k_columns[] = {{"ID", CellKind::Number}, {"Name"}, {"Domain"}};

// A template because it fills both TableRows and OrganizationRows. A missing name or domain
// becomes an empty cell here, not the "(no name)" or "(no domain)" of the table.
template <class Rows>
void add_rows(Rows& rows, const std::vector<CustomerTenant>& customers) {
  for (const auto& customer : customers) {
    rows.add(
        {std::to_string(customer.id), customer.name.value_or(""), customer_domain(customer).value_or("")});
  }
}

void print_customers_csv(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  TableRows rows(out, k_columns);
  add_rows(rows, customers);
}

// Declared ahead because write_customers uses it before its definition.
void print_customers_json(std::ostream& out, const std::vector<CustomerTenant>& customers);

// The customers in the context's format.
CommandResult write_customers(ReportContext& ctx, const std::vector<CustomerTenant>& customers) {
  return write_report(
      ctx, k_columns, [&](std::ostream& out) { print_customers_table(out, customers); },
      [&](TableRows& rows) { add_rows(rows, customers); },
      [&](std::ostream& out) { print_customers_json(out, customers); });
}

// Appends to a given array instead of returning one, so that several organizations can share a
// document.
void add_json_customers(nlohmann::json& document, const std::vector<CustomerTenant>& customers,
                        const Organization* organization = nullptr) {
  for (const auto& customer : customers) {
    nlohmann::json object = {
        {"domain", json_or_null(customer_domain(customer))},
        {"id", customer.id},
        {"name", json_or_null(customer.name)},
    };
    add_organization_members(object, organization);
    document.push_back(std::move(object));
  }
}

void print_customers_json(std::ostream& out, const std::vector<CustomerTenant>& customers) {
  auto document = nlohmann::json::array();
  add_json_customers(document, customers);
  write_json(out, document);
}

// Keeps the customers a search keeps, or all of them.
using CustomerFilter = std::function<std::vector<CustomerTenant>(std::vector<CustomerTenant>)>;

// The customers of every organization: in a table each organization's own
// under its organization line, then the total; one set of rows otherwise.
CommandResult write_every_organization(ReportContext& ctx, const CustomerFilter& keep) {
  const bool table = format_spec(ctx.format).form == FormatForm::Table;
  const bool json = format_spec(ctx.format).form == FormatForm::Json;
  // Stays empty for the table and JSON forms, which is how the end of the function knows whether
  // there are rows to finish.
  std::optional<OrganizationRows> rows;
  auto document = nlohmann::json::array();
  std::size_t total = 0;
  const auto left_out = each_organization(
      ctx, [&](const Organization* organization) -> std::expected<std::size_t, std::string> {
        auto customers = fetch_customers(ctx);
        // The error goes to each_organization and does not end the report from here.
        if (!customers) return std::unexpected(customers.error());
        const std::vector<CustomerTenant> kept = keep(std::move(*customers));
        total += kept.size();
        by_form(
            format_spec(ctx.format).form,
            [&] {
              ctx.out << organization_heading(*organization) << '\n';
              print_customers_table(ctx.out, kept);
            },
            [&] {
              // The first organization creates the rows and later ones add to them, so the columns
              // are set up once.
              if (!rows) rows.emplace(ctx, k_columns);
              rows->set_organization(organization);
              add_rows(*rows, kept);
            },
            [&] { add_json_customers(document, kept, organization); });
        // Shows an organization's table before the next one is fetched.
        ctx.out << std::flush;
        return 0;
      });
  // On this failure the gathered JSON is not written and the rows are not finished, but tables
  // already printed stay.
  if (!left_out) return std::unexpected(left_out.error());
  // With a single organization its own count line already says this. Two with 12 and 30 customers
  // kept give 42; after a search only the matches count.
  if (table && ctx.organizations->size() > 1)
    ctx.out << "\n  All organizations: " << total << " customer(s)\n";
  if (json) write_json(ctx.out, document);
  if (rows) {
    // A failure to finish the rows takes precedence over what was left out.
    if (auto written = rows->finish(); !written) return std::unexpected(written.error());
  }
  return report_result(*left_out);
}

}  // namespace

void print_customers(std::ostream& out, const std::vector<CustomerTenant>& customers, OutputFormat format) {
  by_form(
      text_form(format), [&] { print_customers_table(out, customers); },
      [&] { print_customers_csv(out, customers); }, [&] { print_customers_json(out, customers); });
}

CommandResult customers_list(ReportContext& ctx) {
  ctx.err << "  Fetching customers...\n";
  if (covers_every_organization(ctx))
    return write_every_organization(ctx, [](std::vector<CustomerTenant> all) { return all; });
  auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());
  return write_customers(ctx, *customers);
}

CommandResult customers_search(ReportContext& ctx, const std::string& query) {
  ctx.err << "  Searching for \"" << query << "\"...\n";
  const auto needle = lower_case(query);
  // Holds the needle by reference, which works because the filter is used only before this
  // function returns.
  const auto search = [&needle](std::vector<CustomerTenant> customers) {
    const auto matches = [&needle](const std::optional<std::string>& field) {
      // A missing field is searched as empty text. The query "NORTH" becomes "north" and is found
      // in "North Ltd"; an empty query is found at position 0 of any text, so it keeps every
      // customer.
      return lower_case(field.value_or("")).find(needle) != std::string::npos;
    };
    std::vector<CustomerTenant> found;
    for (auto& customer : customers) {
      // Both tests come before the move, which takes the customer's strings away. The domain
      // prefix is searched only when there is no domain.
      if (matches(customer.name) || matches(customer_domain(customer))) found.push_back(std::move(customer));
    }
    return found;
  };
  if (covers_every_organization(ctx)) return write_every_organization(ctx, search);
  auto customers = fetch_customers(ctx);
  if (!customers) return std::unexpected(customers.error());
  return write_customers(ctx, search(std::move(*customers)));
}

CommandResult customers_show(ReportContext& ctx, std::uint64_t id) {
  ctx.err << "  Fetching customer " << id << "...\n";
  // Comes before the customer is read, so a failed lookup ends the command with nothing on the
  // output.
  if (const auto found = find_customer_organization(ctx, id); !found) return std::unexpected(found.error());
  const auto customer = ctx.api.get_customer(id);
  if (!customer) return std::unexpected(customer.error());
  // Checked before the first output, so a customer of another organization yields only the error.
  if (auto other = wrong_organization(ctx, *customer)) return std::unexpected(std::move(*other));

  // This block is plain text whatever the format; only the subscriptions below follow ctx.format.
  ctx.out << "\n"
          << "  Customer:  " << terminal_safe(customer_name_or(*customer, "(no name)")) << "\n"
          << "  ID:        " << customer->id << "\n"
          << "  Domain:    " << terminal_safe(customer_domain(*customer).value_or("(none)")) << "\n";
  // The customer was read by id and not through fetch_customers, so a removed one can get this far
  // and is marked.
  if (customer->entity_status == k_removed_entity) ctx.out << "  Status:    removed\n";
  ctx.out << "\n";

  ctx.err << "  Fetching subscriptions...\n";
  const auto subscriptions = ctx.api.get_subscriptions(id);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  // Having no subscriptions is a success, and this sentence is printed in every format.
  if (subscriptions->empty()) {
    ctx.out << "  No subscriptions found.\n";
  } else {
    ctx.out << "  Subscriptions:\n\n";
    print_subscriptions(ctx.out, *subscriptions, ctx.format);
  }
  return {};
}

}  // namespace tarvik
