/*
 * Turns a command line into either a filled-in run description or a screen that ends the run. One
 * table of rows declares the commands: path, arguments and the function behind each. A command
 * tree is built from it for the matcher, with each command keeping its row's index, so a match
 * leads back to its row. Table and tree are function-local statics, because the result points into
 * both. After matching, the row's own conditions are checked against the run-wide options.
 * Argument ids tie the parts together: an id declared in a row or in the top options must be
 * spelled the same where its value is read.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/retryable.hpp"
#include "build_settings.hpp"
#include "cli/completion.hpp"
#include "export/change_file.hpp"
#include "export/diff.hpp"
#include "export/licenses.hpp"
#include "report/cancellation.hpp"
#include "report/change_run.hpp"
#include "report/costs.hpp"
#include "report/customers.hpp"
#include "report/organizations.hpp"
#include "report/status_labels.hpp"
#include "report/subscriptions.hpp"
#include "report/tree.hpp"
#include "report/usage.hpp"

namespace tarvik {
namespace {

// A value of a choice argument and the one word that selects it. A table of
// these gives the matcher the choices, in help order, and the conversion the
// value behind each.
template <typename T>
struct Form {
  // The matcher reports only a position among these words, so a word and its value must stay in
  // one entry.
  std::string_view text;
  T value;
};

// `--mode t2` matches as position 1, and entry 1 gives `Mode::T2`. The default of `--mode` has to
// be one of these words.
constexpr std::array<Form<Mode>, 2> modes{{{"t1", Mode::T1}, {"t2", Mode::T2}}};
// The words of `--format`, and the spreadsheet formats of a command with a
// sheet, from the one table of formats.
std::vector<std::string_view> format_words() {
  // Keeps the order of `k_formats` and leaves none out, because `parse_command_line` uses the
  // position of the chosen word directly as an index into `k_formats`. Sorting or filtering here
  // would select the wrong format.
  std::vector<std::string_view> words;
  for (const FormatSpec& format : k_formats) words.push_back(format.word);
  return words;
}
// Filled by code at program start and copied into the rows when the table is first built. The
// table should therefore not be requested from another file's static initializer, where this list
// might still be empty.
const std::vector<OutputFormat> k_sheets = [] {
  std::vector<OutputFormat> sheets;
  for (const FormatSpec& format : k_formats) {
    if (format.form == FormatForm::Sheet) sheets.push_back(format.format);
  }
  return sheets;
}();
// The default of `--depth` is the word "subscriptions", so that entry cannot be renamed without
// changing the default in the `tree` row.
constexpr std::array<Form<TreeDepth>, 3> depths{{{"customers", TreeDepth::Customers},
                                                 {"tenants", TreeDepth::Tenants},
                                                 {"subscriptions", TreeDepth::Subscriptions}}};
// The `completion` row uses this table twice, once for the words it accepts and once to turn the
// matched position into a `Shell`.
constexpr std::array<Form<Shell>, 3> shells{
    {{"bash", Shell::Bash}, {"zsh", Shell::Zsh}, {"fish", Shell::Fish}}};
// Both `--status` options take their choices from this array, and `chosen_statuses` indexes the
// same array with the matched positions. A row that listed other choices or another order would
// get the wrong labels.
constexpr auto statuses = all_status_labels();
// Accepted by `--jobs` in place of a number. It is the option's only listed choice, so finding any
// choice there already means "auto", and the position need not be looked at.
constexpr std::string_view k_auto_jobs = "auto";
// Accepted by `--org` in place of an ID, and again the only choice, so `find_choice("org")` having
// a value means all organizations.
constexpr std::string_view k_all_organizations = "all";
// Serves twice: as the largest number `--jobs` accepts, and as the job count stored when "auto" is
// given.
constexpr std::uint64_t k_most_jobs = 32;

// Word i of the result belongs to `forms[i]`, which is what lets `chosen` go back from a position
// to a value. The views refer to the text the table refers to, so nothing is copied.
template <typename T, std::size_t N>
std::vector<std::string_view> texts(const std::array<Form<T>, N>& forms) {
  std::vector<std::string_view> words;
  for (const auto& form : forms) words.push_back(form.text);
  return words;
}

// Returns the value chosen for `id`, a choice argument declared with `forms`.
template <typename T, std::size_t N>
T chosen(const ArgMatches& matches, std::string_view id, const std::array<Form<T>, N>& forms) {
  // `choice` throws for an argument that may be absent, so `id` must be required or have a
  // default. `at` throws as well if the argument was declared with more words than `forms` holds.
  return forms.at(matches.choice(id)).value;
}

// Returns the status labels chosen for `id`, a choice list of `statuses`, if
// it was given.
std::optional<std::vector<std::string_view>> chosen_statuses(const ArgMatches& matches, std::string_view id) {
  // Asks with the optional form of the lookup, because `--status` has no default and may be
  // missing.
  auto indexes = matches.find_choices(id);
  // Not given stays distinct from a list of labels, so the report that receives this can tell "no
  // filter named" from a chosen set.
  if (!indexes) return std::nullopt;
  std::vector<std::string_view> labels;
  // Labels come out in the order the words were typed: positions 2 and 0 give `statuses[2]`, then
  // `statuses[0]`.
  for (const std::size_t index : *indexes) labels.push_back(statuses.at(index));
  return labels;
}

// The choices of `--term`, read back by position: `--term P1Y` matches as position 1, and
// `k_terms.at(1)` is the text put in the request.
constexpr std::array<std::string_view, 3> k_terms{"P1M", "P1Y", "P3Y"};
// The upper limit of both seat arguments. It lies far below the signed 64-bit maximum, so the cast
// in `seats_option` cannot change a value. The lower limit stays at the `ArgSpec` default, so the
// matcher lets 0 through.
constexpr std::uint64_t k_most_seats = 2147483647;

// The options of every command that changes subscriptions.
std::vector<ArgSpec> with_acting_options(std::vector<ArgSpec> args) {
  // Appended after the command's own arguments, so the help lists those first. The four ids added
  // here are the ones `acting_options` reads, and the two functions have to change together.
  args.push_back({.id = "dry-run",
                  .long_name = "--dry-run",
                  .help = "Show the plan and change nothing",
                  .kind = ValueKind::Flag});
  args.push_back(
      {.id = "yes",
       .long_name = "--yes",
       .help = "Make the changes without asking (without a terminal, nothing is changed without it)",
       .kind = ValueKind::Flag});
  // Has no default, so its absence reaches `ActingOptions` as an empty optional instead of a path.
  args.push_back(
      {.id = "journal",
       .long_name = "--journal",
       .value_name = "FILE",
       .help = "Append the journal of writes to FILE instead of $XDG_STATE_HOME/tarvik/changes.jsonl",
       .kind = ValueKind::Path});
  args.push_back({.id = "exit-status",
                  .long_name = "--exit-status",
                  .help = "With --dry-run, exit with status 3 when the plan changes anything, 0 when not",
                  .kind = ValueKind::Flag});
  return args;
}

// Only for the matches of a command whose arguments went through `with_acting_options`. Reading a
// flag the command did not declare throws.
ActingOptions acting_options(const ArgMatches& args) {
  return {.dry_run = args.flag("dry-run"),
          .yes = args.flag("yes"),
          .exit_status = args.flag("exit-status"),
          .journal = args.find_text("journal")};
}

// An empty result means that no seat count was asked for, which is different from asking for 0
// seats.
std::optional<std::int64_t> seats_option(const ArgMatches& args, std::string_view id) {
  if (auto seats = args.find_integer(id)) return static_cast<std::int64_t>(*seats);
  return std::nullopt;
}

// One text for the three commands that change subscriptions, so a change in how plans,
// confirmation or exit statuses work needs to be written only here.
constexpr std::string_view k_acting_help =
    "The plan (Customer, Product, SubID, the change, from, to) goes to standard output first. On a terminal "
    "the changes are made only after \"y\"; without one, only with --yes. Each subscription is read again "
    "right before its write and after it, and every write attempted is appended to the journal. Exit status: "
    "0 when every change was applied, 1 when any was not, 3 for a plan with changes under --dry-run "
    "--exit-status.";

// The commands, in the order the help lists them. Adding a command is adding
// a row here. Long because it is that table.
std::vector<CommandRow> command_rows() {
  // Required, which is what allows `customers show` to read it with `integer` and no test for
  // absence.
  const ArgSpec customer_id{.id = "id",
                            .value_name = "ID",
                            .help = "Customer tenant ID",
                            .kind = ValueKind::Integer,
                            .required = true};
  // A row with just a path and an about text is a group, which the matcher never ends on. A
  // group's subcommands need not follow it directly: `subscriptions renew-with` comes after
  // `usage` and still lands under `subscriptions`. In every other row, the ids read by its
  // functions must match the ids in its `args`, and how each is read must fit its declaration:
  // plain lookups for required, defaulted and flag arguments, `find_` lookups for the rest.
  return {
      {.path = "customers", .about = "Manage customers"},
      {.path = "customers list",
       .about = "List all customers",
       .sheet_formats = k_sheets,
       .sheet = {"Customers", "Customers"},
       .run = [](ReportContext& report, const ArgMatches&) { return customers_list(report); }},
      {.path = "customers search",
       .about = "Search customers by name",
       .args = {{.id = "query", .value_name = "QUERY", .help = "Search term", .required = true}},
       .sheet_formats = k_sheets,
       .sheet = {"Customers", "Customer search"},
       .run = [](ReportContext& report,
                 const ArgMatches& args) { return customers_search(report, args.text("query")); }},
      {.path = "customers show",
       .about = "Show customer details",
       .args = {customer_id},
       .run = [](ReportContext& report,
                 const ArgMatches& args) { return customers_show(report, args.integer("id")); }},
      {.path = "subscriptions", .about = "Manage subscriptions"},
      {.path = "subscriptions list",
       .about = "List subscriptions for a customer",
       .args = {{.id = "customer",
                 .long_name = "--customer",
                 .value_name = "CUSTOMER",
                 .help = "Customer tenant ID",
                 .kind = ValueKind::Integer,
                 .required = true}},
       .sheet_formats = k_sheets,
       .sheet = {"Subscriptions", "Subscriptions"},
       .run = [](ReportContext& report,
                 const ArgMatches& args) { return subscriptions_list(report, args.integer("customer")); }},
      {.path = "subscriptions expiring",
       .about = "Show subscriptions expiring within N days (across all customers)",
       .args = {{.id = "days",
                 .long_name = "--days",
                 .value_name = "DAYS",
                 .help = "Number of days to look ahead",
                 .kind = ValueKind::Integer,
                 .default_value = "30"},
                {.id = "no-auto-renew",
                 .long_name = "--no-auto-renew",
                 .help = "Leave out subscriptions that renew automatically",
                 .kind = ValueKind::Flag},
                {.id = "status",
                 .long_name = "--status",
                 .value_name = "LIST",
                 .help = "Keep only subscriptions with one of these statuses, comma-separated",
                 .kind = ValueKind::ChoiceList,
                 .choices = {statuses.begin(), statuses.end()}},
                {.id = "exit-status",
                 .long_name = "--exit-status",
                 .help = "Exit with status 3 when the report lists any subscription, 0 when none",
                 .kind = ValueKind::Flag},
                {.id = "full",
                 .long_name = "--full",
                 .help =
                     "Add CustomerID, SubID, AutoRenew, Term, DaysLeft and CancelBy (a DaysLeft column in "
                     "the table), then Value, NextSeats, NextTerm, ValueAtRenewal and Currency, and the "
                     "value at stake per currency",
                 .kind = ValueKind::Flag}},
       .through_every_customer = true,
       .sheet_formats = k_sheets,
       .sheet = {"Expiring", "Expiring subscriptions"},
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // `--days` has the default "30", so `integer` finds a value even when the option is
             // not typed. `--status` has none, and its absence is passed on as an empty optional.
             return subscriptions_expiring(report, args.integer("days"),
                                           {.filter = {.without_auto_renew = args.flag("no-auto-renew"),
                                                       .statuses = chosen_statuses(args, "status")},
                                            .alert = args.flag("exit-status"),
                                            .full = args.flag("full")});
           },
       .after_help = "A subscription without an end date is never listed; standard error counts those the "
                     "filters keep."},
      {.path = "subscriptions cancellable",
       .about = "List subscriptions that can still be cancelled or reduced",
       .args = {{.id = "hours",
                 .long_name = "--hours",
                 .value_name = "HOURS",
                 .help = "List the cancellation windows that close within this many hours (1 to 8760)",
                 .kind = ValueKind::Integer,
                 .default_value = "72",
                 .min = 1,
                 .max = 8760},
                {.id = "exit-status",
                 .long_name = "--exit-status",
                 .help = "Exit with status 3 when the report lists any subscription, 0 when none",
                 .kind = ValueKind::Flag},
                {.id = "full",
                 .long_name = "--full",
                 .help =
                     "Add Value, NextSeats, NextTerm, ValueAtRenewal and Currency, and the value at stake "
                     "per currency",
                 .kind = ValueKind::Flag}},
       .through_every_customer = true,
       .sheet_formats = k_sheets,
       .sheet = {"Cancellable", "Cancellable subscriptions"},
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // The matcher has already held the hours to 1 through 8760 and filled in 72 when the
             // option is missing, so no range test is needed here.
             return subscriptions_cancellable(report, {.hours = args.integer("hours"),
                                                       .alert = args.flag("exit-status"),
                                                       .full = args.flag("full")});
           }},
      {.path = "costs",
       .about = "Show what the subscriptions of every customer cost, per customer and currency",
       .args = {{.id = "status",
                 .long_name = "--status",
                 .value_name = "LIST",
                 .help =
                     "Cost only subscriptions with one of these statuses, comma-separated (default: active)",
                 .kind = ValueKind::ChoiceList,
                 .choices = {statuses.begin(), statuses.end()}},
                {.id = "full",
                 .long_name = "--full",
                 .help = "One row per subscription: SubID, Product, Seats, UnitPrice, Billing, PerPeriod, "
                         "Monthly and Currency",
                 .kind = ValueKind::Flag}},
       .through_every_customer = true,
       .sheet_formats = k_sheets,
       .sheet = {"Costs", "Costs"},
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // Without `--status` the statuses are passed on unset. The default that the help text
             // names is not filled in here, so a change to it involves more than this row.
             return costs(report, {.statuses = chosen_statuses(args, "status"), .full = args.flag("full")});
           },
       .after_help = "Monthly is seats × price ÷ the months of one billing period (monthly 1, quarterly 3, "
                     "biannual 6, annual 12, biennial 24, triennial 36), taking the price as per seat and "
                     "billing period; Annual is 12 × Monthly. One-time, none and unknown cycles, and "
                     "subscriptions without a price, are not priced. Amounts are totalled per currency, "
                     "never across currencies."},
      {.path = "usage",
       .about = "Show the Azure usage costs of every customer account in one month",
       .args = {{.id = "month",
                 .long_name = "--month",
                 .value_name = "MONTH",
                 .help = "The month, as YYYY-MM (default: last month)"}},
       .sheet_formats = k_sheets,
       .sheet = {"Usage", "Azure usage"},
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // `--month` is declared as plain text, so the matcher accepts any word for it. The
             // form of the month is the concern of `refuse` below.
             const auto given = args.find_text("month");
             // The dereference needs text that parses as a month, so `refuse` has to have accepted
             // the same matches before this runs. Without the option, the month is derived from
             // the report's own time.
             return usage(report, given ? *parse_month(*given) : last_month(report.now()));
           },
       .refuse = [](const ArgMatches& args,
                    std::chrono::system_clock::time_point now) -> std::optional<std::string> {
         const auto given = args.find_text("month");
         // No month given means the default, last month, so there is nothing to refuse.
         if (!given) return std::nullopt;
         // A returned text is the reason for refusing, and an empty optional lets the run go on.
         // The month is judged against the time passed in, not a clock read here.
         return month_refused(*given, now);
       }},
      {.path = "subscriptions renew-with",
       .about = "Set what a subscription renews with: seats, term or billing cycle",
       .args = with_acting_options({{.id = "subscription",
                                     .value_name = "SUB",
                                     .help = "Subscription ID",
                                     .kind = ValueKind::Integer,
                                     .required = true},
                                    {.id = "seats",
                                     .long_name = "--seats",
                                     .value_name = "N",
                                     .help = "Seats for the next term",
                                     .kind = ValueKind::Integer,
                                     .max = k_most_seats},
                                    {.id = "term",
                                     .long_name = "--term",
                                     .value_name = "TERM",
                                     .help = "Term of the next term",
                                     .kind = ValueKind::Choice,
                                     .choices = {k_terms.begin(), k_terms.end()}},
                                    {.id = "billing",
                                     .long_name = "--billing",
                                     .value_name = "CYCLE",
                                     .help = "Billing cycle of the next term",
                                     .kind = ValueKind::Choice,
                                     .choices = {k_renewal_billing.begin(), k_renewal_billing.end()}}}),
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // The seat count goes into `renew_seats`, for the next term. `set-seats` below fills
             // `seats` instead, so mixing up the two fields would change a subscription at the
             // wrong moment.
             ChangeRequest request{.subscription_id = args.integer("subscription"),
                                   .renew_seats = seats_option(args, "seats")};
             // Each field is set only when its option was given, so an option left out stays unset
             // in the request. `--term P3Y` is position 2 and is stored as the word itself.
             if (auto term = args.find_choice("term")) request.renew_term = std::string(k_terms.at(*term));
             // Unlike the term, the typed billing word is not stored as it is but converted to a
             // code first.
             if (auto billing = args.find_choice("billing"))
               request.renew_billing = renewal_billing_code(k_renewal_billing.at(*billing));
             // `act_on` takes a list, so that this command and `apply` share one path for plan,
             // confirmation and writes. Here the list holds a single request.
             return act_on(report, {request}, acting_options(args));
           },
       .after_help = k_acting_help,
       .changes_subscriptions = true,
       .needs_one_of = {"--seats", "--term", "--billing"}},
      {.path = "subscriptions set-seats",
       .about = "Change a subscription's seat count now",
       .args = with_acting_options({{.id = "subscription",
                                     .value_name = "SUB",
                                     .help = "Subscription ID",
                                     .kind = ValueKind::Integer,
                                     .required = true},
                                    {.id = "seats",
                                     .value_name = "N",
                                     .help = "The new seat count",
                                     .kind = ValueKind::Integer,
                                     .required = true,
                                     .max = k_most_seats}}),
       .run =
           [](ReportContext& report, const ArgMatches& args) {
             // `seats` is positional and required here, so `seats_option` returns a value,
             // although its type allows for none.
             return act_on(
                 report,
                 {{.subscription_id = args.integer("subscription"), .seats = seats_option(args, "seats")}},
                 acting_options(args));
           },
       .after_help = k_acting_help,
       .changes_subscriptions = true},
      {.path = "apply",
       .about =
           "Make the changes of a reviewed file (CSV: SubID with Seats, RenewSeats, RenewTerm, RenewBilling)",
       .args = with_acting_options({{.id = "file",
                                     .value_name = "FILE",
                                     .help = "The CSV file of changes, such as an edited report",
                                     .kind = ValueKind::Path,
                                     .required = true}}),
       .after_help = k_acting_help,
       .prepare = [](FileContext& files, const ArgMatches& args)
           -> std::expected<std::function<CommandResult(ReportContext&)>, std::string> {
         // Opening and reading the file happen in `prepare`, which has no `ReportContext`. An
         // unreadable or malformed file therefore ends the command with an error before any
         // request from it reaches `act_on`.
         auto file = files.open(args.text("file"));
         if (!file) return std::unexpected(file.error());
         auto requests = read_change_file(*file, *files.err);
         if (!requests) return std::unexpected(requests.error());
         // The returned function is called later, so it owns its requests and options by value.
         // Capturing `args` by reference would leave it depending on matches that may be gone by
         // then.
         return [requests = std::move(*requests), options = acting_options(args)](ReportContext& report) {
           return act_on(report, requests, options);
         };
       },
       .changes_subscriptions = true},
      {.path = "tree",
       .about = "Show organization tree",
       .args = {{.id = "depth",
                 .long_name = "--depth",
                 .value_name = "DEPTH",
                 .help = "How deep to go: customers, tenants, or subscriptions",
                 .kind = ValueKind::Choice,
                 .choices = texts(depths),
                 .default_value = "subscriptions"}},
       .through_every_customer = true,
       .sheet_formats = k_sheets,
       .sheet = {"Tree", "Organization tree"},
       .run = [](ReportContext& report,
                 const ArgMatches& args) { return tree(report, chosen(args, "depth", depths)); }},
      {.path = "export", .about = "Export data"},
      {.path = "export licenses",
       .about = "Export license overview (CSV or ODS)",
       .args = {{.id = "full",
                 .long_name = "--full",
                 .help = "Include all available fields (PartNumber, Term, Price, OrderId, ...)",
                 .kind = ValueKind::Flag}},
       .through_every_customer = true,
       .sheet_formats = k_sheets,
       .sheet = {"Licenses", "License overview"},
       .spreadsheet = "licenses",
       .run = [](ReportContext& report,
                 const ArgMatches& args) { return export_licenses(report, args.flag("full")); }},
      {.path = "diff",
       .about = "Show what changed between two license exports",
       .args = {{.id = "old",
                 .value_name = "OLD",
                 .help = "The earlier export, as `export licenses` wrote it (CSV or JSON)",
                 .kind = ValueKind::Path,
                 .required = true},
                {.id = "new",
                 .value_name = "NEW",
                 .help = "The later export, as `export licenses` wrote it (CSV or JSON)",
                 .kind = ValueKind::Path,
                 .required = true},
                {.id = "exit-status",
                 .long_name = "--exit-status",
                 .help = "Exit with status 3 when anything changed, 0 when nothing did",
                 .kind = ValueKind::Flag}},
       .sheet_formats = k_sheets,
       .sheet = {"Changes", "License changes"},
       .run_on_files = [](FileContext& files, const ArgMatches& args) -> CommandResult {
         // Both are opened before either is read.
         auto old_file = files.open(args.text("old"));
         // If OLD cannot be opened, its error is returned and NEW is not tried, so one error is
         // reported even when both paths are wrong.
         if (!old_file) return std::unexpected(old_file.error());
         auto new_file = files.open(args.text("new"));
         // Returning here drops the already opened OLD file without having read any of it.
         if (!new_file) return std::unexpected(new_file.error());
         // Both files are handed over by move and must not be used here afterwards.
         return diff_licenses(std::move(*old_file), std::move(*new_file), files, args.flag("exit-status"));
       }},
      {.path = "organizations", .about = "Show the organizations of this account"},
      {.path = "organizations list",
       .about = "List the organizations this account can use",
       .picks_organization = false,
       .sheet_formats = k_sheets,
       .sheet = {"Organizations", "Organizations"},
       .run = [](ReportContext& report, const ArgMatches&) { return organizations_list(report); }},
      {.path = "completion",
       .about = "Print a shell completion script",
       .args = {{.id = "shell",
                 .value_name = "SHELL",
                 .help = "The shell to complete for",
                 .kind = ValueKind::Choice,
                 .choices = texts(shells),
                 .required = true}},
       .to_screen =
           [](const ArgMatches& args, const CommandSpec& top) {
             // Takes the whole command tree, not just this row, since a script has to complete
             // every command.
             return completion_script(top, chosen(args, "shell", shells));
           }},
  };
}

// The help of `--retries`, naming the statuses that are sent again.
std::string_view retries_help() {
  // `ArgSpec::help` is a view, so the text it shows must outlive the command tree. A static string
  // does, while a local one would leave the view dangling.
  static const std::string help =
      "Times a request answered " + retryable_statuses_text() + " or not at all is sent again (0 to 10)";
  return help;
}

// Returns the commands `--bulk` serves, as "a, b and c".
std::string bulk_commands(const std::vector<CommandRow>& rows) {
  // Gathers the paths first, because the separator before an entry depends on whether it is the
  // last one.
  std::vector<std::string_view> paths;
  for (const CommandRow& row : rows) {
    if (row.through_every_customer) paths.push_back(row.path);
  }
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // With three paths, i = 1 gets ", " and i = 2 gets " and ", which gives "a, b and c". Two
    // paths give "a and b", one stands alone, and none leaves the text empty.
    if (i > 0) text += i + 1 == paths.size() ? " and " : ", ";
    text += paths[i];
  }
  return text;
}

// The help of `--bulk`, naming the commands it serves.
std::string_view bulk_help(const std::vector<CommandRow>& rows) {
  // Static for the same reason as in `retries_help`. It is built from the rows of the first call
  // and ignores those of later calls, which is fine as long as there is one command table.
  static const std::string help =
      "Read the organization's subscriptions in one paged listing, not one per customer (" +
      bulk_commands(rows) + ")";
  return help;
}

// The options of the top command, which apply to the whole run.
std::vector<ArgSpec> run_wide_options(const std::vector<CommandRow>& rows) {
  // `parse_command_line` reads each of these by id. `--out` and `--org` have no default and need
  // the optional lookups. The others have a default or are flags, so they always hold a value.
  // `--jobs` can hold a word instead of a number, so the word has to be asked for first.
  return {
      {.id = "mode",
       .long_name = "--mode",
       .value_name = "MODE",
       .help = "Operating mode: t1 (direct customer) or t2 (reseller/partner)",
       .kind = ValueKind::Choice,
       .choices = texts(modes),
       .default_value = "t2"},
      {.id = "format",
       .long_name = "--format",
       .value_name = "FORMAT",
       .help = "Output format",
       .kind = ValueKind::Choice,
       .choices = format_words(),
       .default_value = "table"},
      {.id = "out",
       .long_name = "--out",
       .value_name = "OUT",
       .help = "Write output to file instead of terminal",
       .kind = ValueKind::Path},
      {.id = "org",
       .long_name = "--org",
       .value_name = "ORG",
       .help = "Organization ID (auto-detected if only one), or all: every organization of the account",
       .kind = ValueKind::Integer,
       .choices = {k_all_organizations}},
      {.id = "jobs",
       .long_name = "--jobs",
       .value_name = "N",
       .help = "Requests in flight at once for reports over all customers (1 to 32, or auto: as many as "
               "the API sustains)",
       .kind = ValueKind::Integer,
       .choices = {k_auto_jobs},
       .default_value = "1",
       .min = 1,
       .max = k_most_jobs},
      {.id = "bulk", .long_name = "--bulk", .help = bulk_help(rows), .kind = ValueKind::Flag},
      {.id = "quiet",
       .long_name = "--quiet",
       .help = "No banner, progress lines or tips; warnings, errors and the report as always",
       .kind = ValueKind::Flag,
       .short_name = "-q"},
      {.id = "retries",
       .long_name = "--retries",
       .value_name = "N",
       .help = retries_help(),
       .kind = ValueKind::Integer,
       .default_value = "0",
       .min = 0,
       .max = 10},
  };
}

// Returns the subcommand `name` of `parent`, added last if it has none yet.
CommandSpec& subcommand(CommandSpec& parent, std::string_view name) {
  // Compares exact names among the direct children only, so the same name can occur under
  // different parents.
  for (auto& sub : parent.subcommands) {
    if (sub.name == name) return sub;
  }
  // Growing the vector can move its elements, so references to other children of `parent` obtained
  // earlier may no longer be valid. `command_tree` copes with this by walking down from the top
  // again for every row.
  return parent.subcommands.emplace_back(CommandSpec{.name = std::string(name), .about = {}});
}

// Builds the command tree from the rows; each command's `action` is its row.
CommandSpec command_tree(const std::vector<CommandRow>& rows) {
  // The top command keeps the default `action` of 0, which does not stand for row 0. It has
  // subcommands, so the matcher does not end on it.
  CommandSpec top{.name = "tarvik",
                  .about = "MS CSP Management CLI — by " + std::string(build::maker),
                  .args = run_wide_options(rows),
                  .subcommands = {},
                  .version = build::version,
                  .after_help = "Homepage: " + std::string(build::homepage)};
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // Starts again at the top for each row. A pointer kept from the previous row could dangle once
    // a sibling has been added.
    CommandSpec* command = &top;
    std::string_view path = rows[row].path;
    while (!path.empty()) {
      // "subscriptions renew-with" has its blank at 13: the first step enters "subscriptions" and
      // leaves "renew-with". The second finds no blank, takes the whole rest as the name and
      // empties the path, which ends the loop.
      const std::size_t blank = path.find(' ');
      command = &subcommand(*command, path.substr(0, blank));
      path = blank == std::string_view::npos ? std::string_view() : path.substr(blank + 1);
    }
    // Only the command at the end of the path is filled in. A group created on the way has an
    // empty about text until its own row is handled, so every group needs a row.
    command->about = rows[row].about;
    command->args = rows[row].args;
    command->after_help = rows[row].after_help;
    // This index is the link back from a match to its row, so the tree and the later lookup must
    // use the same vector in the same order.
    command->action = row;
  }
  return top;
}

std::string program_name(std::span<const std::string> args) {
  // The argument list can be empty or start with an empty string, and usage lines still need a
  // name to show.
  if (args.empty() || args.front().empty()) return "tarvik";
  const std::string& path = args.front();
  const size_t slash = path.find_last_of('/');
  // "/usr/bin/tarvik" has its last slash at 8, so the name starts at 9: "tarvik". A program called
  // under another name is shown by that name in usage lines.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command table, built once: a parsed command line points into it.
const std::vector<CommandRow>& all_rows() {
  // Built on the first call and neither changed nor moved afterwards, which keeps the row pointer
  // in `Cli` valid until the program exits.
  static const std::vector<CommandRow> rows = command_rows();
  return rows;
}

}  // namespace

// Gives out the same vector that parsing uses, so rows reached this way are the very objects
// `Cli::command` points to.
const std::vector<CommandRow>& command_table() { return all_rows(); }

bool CommandRow::writes_sheet(OutputFormat format) const {
  // A row without sheet formats, such as `customers show`, has an empty list and gives false for
  // every format.
  return std::find(sheet_formats.begin(), sheet_formats.end(), format) != sheet_formats.end();
}

// For errors found after parsing succeeded. The dereferenced command belongs to the static tree in
// `parse_command_line`, so it still exists after that function has returned.
ParseExit usage_error(const Cli& cli, const std::string& message, const std::string& tip) {
  return command_usage_error(cli.usage_path, *cli.args.command, message, tip);
}

// Joins the paths in table order with commas alone, without the "and" of `bulk_commands`. The
// result is empty if no command writes the format.
std::string sheet_commands(OutputFormat format) {
  std::string text;
  for (const CommandRow& row : all_rows()) {
    if (!row.writes_sheet(format)) continue;
    if (!text.empty()) text += ", ";
    text += row.path;
  }
  return text;
}

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
  const std::vector<CommandRow>& rows = all_rows();
  // Static because the matches hold pointers to its commands, and those pointers leave this
  // function inside `Cli`. A local tree would leave them dangling.
  static const CommandSpec top_command = command_tree(rows);
  // The first argument is the program path and is dropped. Taking `subspan(1)` of an empty span is
  // undefined, hence the test.
  auto matched = match_arguments(top_command, program_name(args), args.empty() ? args : args.subspan(1));
  // Help, version and usage errors all leave here, so everything below can rely on complete
  // matches.
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);

  // The matcher ends on a command without subcommands, which is never a group.
  const auto& levels = std::get<std::vector<ArgMatches>>(matched);
  // The levels run from the top command to the chosen one: `subscriptions expiring` gives three,
  // with the run-wide options in the first and the command's own arguments in the last.
  const ArgMatches& top = levels.front();
  const ArgMatches& chosen_command = levels.back();
  // A reference into the static table, not a copy, because its address is returned in `Cli`.
  const CommandRow& row = rows[chosen_command.command->action];
  // A command that only prints a screen ends here, before the checks below, so `--org all` or
  // `--bulk` does not stop it. The `--out` path goes along with the screen, since no `Cli` is
  // returned to carry it.
  if (row.to_screen)
    return ParseExit{.text = row.to_screen(chosen_command, top_command),
                     .to_stdout = true,
                     .status = 0,
                     .out = top.find_text("out")};
  // Writes are confined to one named organization. A numeric `--org` has no choice value and
  // passes, as does leaving the option out.
  if (top.find_choice("org") && row.changes_subscriptions) {
    return usage_error_screen(*chosen_command.command, program_name(args) + " " + std::string(row.path),
                              "the argument '--org all' cannot be used with '" + std::string(row.path) +
                                  "'; name one organization with --org ID");
  }
  // An empty list means the command has no such condition. For `renew-with` it rules out a request
  // that would set nothing.
  if (!row.needs_one_of.empty()) {
    bool given = false;
    for (const ArgSpec& arg : chosen_command.command->args) {
      // The row names options as typed, while matches are keyed by id, so each argument connects
      // the two. Flags and arguments with a default are always among the matches, so naming one in
      // `needs_one_of` would make this check pass every time.
      for (const std::string_view name : row.needs_one_of)
        given = given || (arg.long_name == name && chosen_command.values.contains(arg.id));
    }
    if (!given) {
      std::string names;
      // The separator is added only once there is text before it, which gives "--seats, --term,
      // --billing".
      for (const std::string_view name : row.needs_one_of)
        names += (names.empty() ? "" : ", ") + std::string(name);
      return usage_error_screen(*chosen_command.command, program_name(args) + " " + std::string(row.path),
                                "at least one of " + names + " is needed");
    }
  }
  // The same row field decides this check, the command list in the message and the one in the help
  // of `--bulk`, so marking a row updates all three.
  if (top.flag("bulk") && !row.through_every_customer) {
    return usage_error_screen(*chosen_command.command, program_name(args) + " " + std::string(row.path),
                              "the argument '--bulk' cannot be used with '" + std::string(row.path) +
                                  "'; it serves " + bulk_commands(rows));
  }
  // `--jobs 4` gives 4 with `auto_jobs` false, and `--jobs auto` gives 32 with it true; the word
  // is tested first because no number is stored then. `--org 12` sets `org` to 12. Both `--org
  // all` and no `--org` leave it empty, so `all_organizations` is what tells them apart. The
  // format position indexes `k_formats` directly, in the order of `format_words`. The chosen
  // matches are copied, while `command` points into the static table.
  return Cli{.mode = chosen(top, "mode", modes),
             .format = k_formats[top.choice("format")].format,
             .out = top.find_text("out"),
             .org = top.find_choice("org") ? std::nullopt : top.find_integer("org"),
             .all_organizations = top.find_choice("org").has_value(),
             .jobs = top.find_choice("jobs") ? k_most_jobs : top.integer("jobs"),
             .auto_jobs = top.find_choice("jobs").has_value(),
             .retries = top.integer("retries"),
             .bulk = top.flag("bulk"),
             .quiet = top.flag("quiet"),
             .command = &row,
             .args = chosen_command,
             .usage_path = program_name(args) + " " + std::string(row.path)};
}

}  // namespace tarvik
