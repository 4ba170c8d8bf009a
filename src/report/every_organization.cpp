/*
 * Runs a part of a report for the one chosen organization or for each organization of the account,
 * and tallies what could not be read. each_organization switches ctx.api before each part and
 * gathers a LeftOut, which report_result turns into the command's result. When every organization
 * is covered, OrganizationRows puts two more columns before each row, so set_organization must
 * come before the rows it applies to. ctx.api stays on the last organization it was switched to.
 */
#include "report/every_organization.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "api/api_client.hpp"
#include "format/json_writer.hpp"
#include "report/customer_feed.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

// The leading columns must match, in number and order, the two fields that OrganizationRows::add
// puts before each row.
std::vector<TableColumn> with_organization_columns(bool leading, std::span<const TableColumn> columns) {
  std::vector<TableColumn> all;
  if (leading) {
    all.push_back({"OrganizationID", CellKind::Number});
    all.push_back({"Organization"});
  }
  all.insert(all.end(), columns.begin(), columns.end());
  return all;
}

}  // namespace

// The id follows the placeholder too, which keeps unnamed organizations apart: one with id 7 gives
// "(unnamed) (7)".
std::string organization_label(const Organization& organization) {
  return (organization.name ? terminal_safe(*organization.name) : std::string("(unnamed)")) + " (" +
         std::to_string(organization.id) + ")";
}

std::string organization_name(const Organization& organization) {
  return organization.name ? terminal_safe(*organization.name)
                           : "(unnamed) " + std::to_string(organization.id);
}

std::string organization_heading(const Organization& organization) {
  return "\n  Organization: " + organization_label(organization) + "\n";
}

std::expected<LeftOut, std::string> each_organization(ReportContext& ctx, const OrganizationPart& part) {
  if (!covers_every_organization(ctx)) {
    auto skipped = part(nullptr);
    if (!skipped) return std::unexpected(std::move(skipped.error().text));
    return LeftOut{.customers = *skipped};
  }
  LeftOut left_out;
  std::string last_error;
  for (const Organization& organization : *ctx.organizations) {
    // The client is moved out and the result stored back in one statement, so ctx.api stays usable
    // and later requests through ctx go to this organization.
    ctx.api = std::move(ctx.api).for_organization(organization.id);
    auto skipped = part(&organization);
    if (skipped) {
      left_out.customers += *skipped;
      continue;
    }
    // Once Cloud-iQ stopped answering, the next organization would only wait
    // out its time-out as this one did.
    if (ctx.api.stopped_answering()) return std::unexpected(std::move(skipped.error().text));
    if (skipped.error().ends_run)
      return std::unexpected("Organization " + organization_label(organization) + ": " +
                             skipped.error().text);
    ctx.err << "  ⚠ Skipped organization " << organization_label(organization) << ": "
            << one_line_safe(skipped.error().text) << '\n'
            << std::flush;
    ++left_out.organizations;
    // Moved only now, because the warning above still needed the text.
    last_error = std::move(skipped.error().text);
  }
  // With three organizations, three failures fail the report, while two return normally with
  // organizations at 2, for left_out_error to report.
  if (left_out.organizations == ctx.organizations->size()) {
    if (ctx.organizations->size() == 1) return std::unexpected(std::move(last_error));
    return std::unexpected("No organization could be read; the last error: " + last_error);
  }
  return left_out;
}

// Two organizations and three customers give "Incomplete report: 2 organization(s) and 3
// customer(s) could not be read".
std::optional<CommandError> left_out_error(const LeftOut& left_out) {
  if (left_out.organizations == 0) {
    if (left_out.customers == 0) return std::nullopt;
    return incomplete_report_error(left_out.customers);
  }
  std::string text = "Incomplete report: " + std::to_string(left_out.organizations) + " organization(s)";
  if (left_out.customers != 0) text += " and " + std::to_string(left_out.customers) + " customer(s)";
  return CommandError(text + " could not be read", CommandError::Kind::Incomplete);
}

CommandResult report_result(const LeftOut& left_out, Outcome outcome) {
  if (auto error = left_out_error(left_out)) return std::unexpected(std::move(*error));
  return outcome;
}

std::expected<const Organization*, std::string> find_customer_organization(ReportContext& ctx,
                                                                           std::uint64_t id) {
  if (!covers_every_organization(ctx)) return nullptr;
  for (const Organization& organization : *ctx.organizations) {
    ctx.api = std::move(ctx.api).for_organization(organization.id);
    auto customers = ctx.api.get_customers();
    // A failed listing ends the search instead of being skipped: the customer could be in that
    // organization, and the "in none" answer below would then be untrue.
    if (!customers) return std::unexpected(std::move(customers.error()));
    if (std::any_of(customers->begin(), customers->end(),
                    [id](const CustomerTenant& customer) { return customer.id == id; })) {
      ctx.err << "  Organization: " << organization_label(organization) << '\n' << std::flush;
      // The pointer refers into ctx.organizations and is valid only as long as that list.
      return &organization;
    }
  }
  return std::unexpected("Customer " + std::to_string(id) + " is in none of the account's organizations");
}

void add_organization_members(nlohmann::json& object, const Organization* organization) {
  if (organization == nullptr) return;
  object["organization"] = json_or_null(organization->name);
  object["organization_id"] = organization->id;
}

// leading_ is declared before rows_, so it is already set when the columns are built from it;
// swapping the two members would read it uninitialized.
OrganizationRows::OrganizationRows(ReportContext& ctx, std::span<const TableColumn> columns)
    : leading_(covers_every_organization(ctx)), rows_(ctx, with_organization_columns(leading_, columns)) {}

// Null leaves the earlier id and name in place. An absent name becomes an empty field, not
// "(unnamed)".
void OrganizationRows::set_organization(const Organization* organization) {
  if (organization == nullptr) return;
  id_ = std::to_string(organization->id);
  name_ = organization->name.value_or("");
}

void OrganizationRows::add(std::span<const std::string_view> fields) {
  if (!leading_) return rows_.add(fields);
  // fields_ holds views of id_ and name_, so both must stay unchanged until rows_.add returns.
  fields_.assign({id_, name_});
  fields_.insert(fields_.end(), fields.begin(), fields.end());
  rows_.add(fields_);
}

}  // namespace tarvik
