#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "report/report.hpp"
#include "report/sheet.hpp"

namespace tarvik {

// Returns whether the report covers every organization of the account.
inline bool covers_every_organization(const ReportContext& ctx) { return ctx.organizations != nullptr; }

// Returns "{name} ({id})", the name terminal-safe and "(unnamed)" when
// absent: how tables and warnings name an organization.
std::string organization_label(const Organization& organization);

// Returns the organization as a table's Org column shows it: its name,
// terminal-safe, or "(unnamed) {id}".
std::string organization_name(const Organization& organization);

// Returns the line that heads an organization's part of a table:
// "\n  Organization: {name} ({id})\n".
std::string organization_heading(const Organization& organization);

// What a report over the organizations left out: customers whose
// subscriptions could not be read, and organizations that could not be
// read at all.
struct LeftOut {
  std::size_t customers = 0;
  std::size_t organizations = 0;
};

// Why an organization's part of a report failed. `ends_run` when part of
// it was written already (Cloud-iQ stopped answering while its customers
// were read), so that skipping it would leave a report that is not whole
// for the organizations it names.
struct OrganizationFailure {
  OrganizationFailure(std::string line, bool written = false) : text(std::move(line)), ends_run(written) {}

  std::string text;
  bool ends_run;
};

// One organization's part of a report: given the organization (null when
// the run has one chosen organization), returns how many of its customers
// were skipped, or the failure that kept it from being read.
using OrganizationPart = std::function<std::expected<std::size_t, OrganizationFailure>(const Organization*)>;

// Runs `part` once for the chosen organization, its error ending the
// report; or, under `--org all`, once for each organization in listing
// order with `ctx.api` switched to it. Under `--org all` an organization
// whose part fails is announced ("  ⚠ Skipped organization {name} ({id}):
// {error}") and the next goes on; the report fails once Cloud-iQ stopped
// answering (with that error), when a failure ends the run ("Organization
// {name} ({id}): {error}"), or when not one organization could be read ("No
// organization could be read; the last error: ..."; with one organization,
// its error).
std::expected<LeftOut, std::string> each_organization(ReportContext& ctx, const OrganizationPart& part);

// Returns the error of a report that left something out, kept by the run
// ("Incomplete report: ..."), or nothing.
std::optional<CommandError> left_out_error(const LeftOut& left_out);

// Ends a report whose rows or text are written: its outcome, or the
// incomplete report's error.
CommandResult report_result(const LeftOut& left_out, Outcome outcome = Outcome::Done);

// Switches `ctx.api` to the organization that holds customer `id`, asking
// each organization's customer listing in turn, and returns it; fails when
// none holds it ("Customer {id} is in none of the account's organizations")
// or with a listing's error. Returns null at once unless under `--org all`.
std::expected<const Organization*, std::string> find_customer_organization(ReportContext& ctx,
                                                                           std::uint64_t id);

// Adds "organization" (the name, or null) and "organization_id" to a JSON
// object of a report's rows when `organization` is set.
void add_organization_members(nlohmann::json& object, const Organization* organization);

// The rows of a report with a CSV form that, under `--org all`, begin with
// the two columns OrganizationID and Organization: one header, the rows of
// every organization.
class OrganizationRows {
 public:
  OrganizationRows(ReportContext& ctx, std::span<const TableColumn> columns);

  // Sets the organization of the rows added next; null for none.
  void set_organization(const Organization* organization);

  void add(std::initializer_list<std::string_view> fields) { add(std::span(fields.begin(), fields.size())); }
  void add(std::span<const std::string_view> fields);

  std::expected<void, std::string> finish() { return rows_.finish(); }

 private:
  bool leading_;
  TableRows rows_;
  std::string id_;
  std::string name_;
  std::vector<std::string_view> fields_;
};

}  // namespace tarvik
