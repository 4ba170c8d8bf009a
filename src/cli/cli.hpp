#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/arg_parser.hpp"
#include "report/report.hpp"
#include "report/subscription_filter.hpp"

namespace tarvik {

enum class Mode { T1, T2 };

struct CustomersList {};
struct CustomersSearch {
  std::string query;
};
struct CustomersShow {
  std::uint64_t id = 0;
};
struct SubscriptionsList {
  std::uint64_t customer = 0;
};
struct SubscriptionsExpiring {
  std::uint64_t days;
  SubscriptionFilter filter = {};
  bool exit_status = false;  // end with status 3 when the report lists any subscription
  bool full = false;         // CSV and JSON add ids, renewal, term, days left and deadline
};
struct SubscriptionsCancellable {
  std::uint64_t hours = 72;
  bool exit_status = false;  // end with status 3 when the report lists any subscription
};
struct Tree {
  TreeDepth depth = TreeDepth::Subscriptions;
};
struct ExportLicenses {
  bool full = false;
};
struct OrganizationsList {};
struct DiffLicenses {
  std::string old_path;  // as typed
  std::string new_path;
  bool exit_status = false;  // end with status 3 when anything changed
};

// The command a run executes, with its own arguments.
using Command =
    std::variant<CustomersList, CustomersSearch, CustomersShow, SubscriptionsList, SubscriptionsExpiring,
                 SubscriptionsCancellable, Tree, ExportLicenses, OrganizationsList, DiffLicenses>;

// Returns whether the command works on one organization, which the run then
// chooses before it; the others work on the signed-in account alone.
bool needs_organization(const Command& command);

// Returns whether the command needs the run to sign in; one that only reads
// files does not.
bool needs_sign_in(const Command& command);

// The parsed command line.
struct Cli {
  Mode mode = Mode::T2;
  OutputFormat format = OutputFormat::Table;
  std::optional<std::string> out;
  std::optional<std::uint64_t> org;
  std::uint64_t jobs = 1;     // requests in flight at once; the most, with auto_jobs
  bool auto_jobs = false;     // --jobs auto: as many as the API's answers allow
  std::uint64_t retries = 0;  // times a failed GET is sent again
  Command command;
};

// Parses the process arguments (the first is the program path, whose file
// name is shown in usage lines) into a `Cli`, or returns the screen that ends
// the run instead: help, version, a usage error or a completion script.
std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

}  // namespace tarvik
