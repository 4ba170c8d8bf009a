/*
 * Renders a list of organizations as a table, CSV or JSON. One entry point takes a list and a
 * format and writes to the given stream; the other fetches the list first and hands write_report
 * the table, row and JSON writers as callbacks. Both share the same helpers, so a change to a
 * helper shows in both.
 */
#include "report/organizations.hpp"

#include <cstddef>
#include <string>

#include "api/api_client.hpp"
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/padding.hpp"
#include "report/sheet.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::size_t k_id_width = 10;

void print_organizations_table(std::ostream& out, const std::vector<Organization>& organizations) {
  out << "  " << pad("ID", k_id_width) << "  Name\n";
  out << "  " << pad("──────", k_id_width) << "  ───────────\n";
  for (const auto& organization : organizations) {
    // A missing name shows as "(unnamed)" here, while add_rows leaves its cell empty. The name is
    // text from the API, so it goes through terminal_safe first.
    out << "  " << pad(std::to_string(organization.id), k_id_width) << "  "
        << terminal_safe(organization.name.value_or("(unnamed)")) << '\n';
  }
  out << "\n  " << organizations.size() << " organization(s)\n";
}

// The order must match the cells add_rows passes: id, then name.
constexpr TableColumn k_columns[] = {{"ID", CellKind::Number}, {"Name"}};

void add_rows(TableRows& rows, const std::vector<Organization>& organizations) {
  for (const auto& organization : organizations) {
    rows.add({std::to_string(organization.id), organization.name.value_or("")});
  }
}

void print_organizations_csv(std::ostream& out, const std::vector<Organization>& organizations) {
  TableRows rows(out, k_columns);
  add_rows(rows, organizations);
}

void print_organizations_json(std::ostream& out, const std::vector<Organization>& organizations) {
  // Starting from an array makes an empty list come out as [] and not null.
  auto document = nlohmann::json::array();
  for (const auto& organization : organizations) {
    document.push_back({{"id", organization.id}, {"name", json_or_null(organization.name)}});
  }
  write_json(out, document);
}

}  // namespace

void print_organizations(std::ostream& out, const std::vector<Organization>& organizations,
                         OutputFormat format) {
  // text_form turns Ods and Xlsx into the table, so the rows callback runs only for CSV here.
  by_form(
      text_form(format), [&] { print_organizations_table(out, organizations); },
      [&] { print_organizations_csv(out, organizations); },
      [&] { print_organizations_json(out, organizations); });
}

CommandResult organizations_list(ReportContext& ctx) {
  ctx.err << "  Fetching organizations...\n";
  const auto organizations = ctx.api.get_organizations();
  if (!organizations) return std::unexpected(organizations.error());
  return write_report(
      ctx, k_columns, [&](std::ostream& out) { print_organizations_table(out, *organizations); },
      [&](TableRows& rows) { add_rows(rows, *organizations); },
      [&](std::ostream& out) { print_organizations_json(out, *organizations); });
}

}  // namespace tarvik
