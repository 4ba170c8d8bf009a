/*
 * Runs the tarvik command line against a fake HTTP service and checks what the
 * expiring-subscriptions report prints, what it warns about and which status it exits with. Each
 * test starts from the data that SetUp loads, replaces part of it where needed, then goes through
 * one of the fixture's run helpers to get output, errors and exit status. Expected text is
 * compared byte for byte in most places, so a change of wording, column or row order in the
 * program shows up here. Many tests repeat the run with one job and with eight and expect the same
 * result from both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;

// Builds a subscription with only the fields the report tests depend on; the rest keep their
// defaults. Quantity is fixed at 5, which is why every expected CSV row has 5 seats and the tree
// of four subscriptions totals 20. The end date is a plain string here, so a subscription without
// one needs end_date.reset() afterwards: an empty string is still a present value.
Subscription ending(std::uint64_t id, std::string name, std::optional<std::int32_t> status,
                    std::optional<bool> auto_renew, std::string end_date) {
  Subscription subscription;
  subscription.id = id;
  subscription.name = std::move(name);
  subscription.quantity = 5;
  subscription.status = status;
  subscription.auto_renew_enabled = auto_renew;
  subscription.end_date = std::move(end_date);
  return subscription;
}

// The nightly alert: subscriptions expiring within a week, filtered by
// auto-renewal and status, with the outcome in the exit status. The clock
// stands at 2025-06-01 12:00 UTC.
class ExpiringAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& service = server.service();
    // The ids matter beyond this method: the request path in AFailureStillEndsWithStatusOne is
    // spelled with organization 7 and customer 2. The comma in the second customer's name makes
    // the CSV writer quote that field, as k_teams and k_defender expect.
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"},
                           {.id = 2, .name = "Fabrikam, Inc.", .domain = "fabrikam.com"}});
    // Counted from 1 June, ids 11 to 13 end inside a seven-day window, while id 14 ends 49 days
    // out and must stay out of every seven-day report. Between them the entries cover auto-renewal
    // on, off and unknown.
    service.set_subscriptions(1, {
                                     ending(11, "Microsoft 365 E3", 1, true, "2025-06-03T00:00:00"),
                                     ending(12, "Visio Plan 2", 1, false, "2025-06-04T00:00:00"),
                                     ending(13, "Project Plan 3", 2, std::nullopt, "2025-06-05T00:00:00"),
                                     ending(14, "Power BI Pro", 1, false, "2025-07-20T00:00:00"),
                                 });
    // One of these ends before everything customer 1 has and the other after its June dates, so
    // the expected rows only match if the report sorts by end date across customers instead of
    // printing customer by customer.
    service.set_subscriptions(2,
                              {
                                  ending(21, "Teams Essentials", std::nullopt, false, "2025-06-02T00:00:00"),
                                  ending(22, "Defender for Endpoint", 32, true, "2025-06-06T00:00:00"),
                              });
  }

  // Sets no clock of its own, so the run uses the harness's default moment. Arguments are passed
  // as given, which lets a test choose --jobs, --format or another command.
  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(
        Invocation{.args = std::move(args), .env = credentials_env(), .api_base = server.base_url()});
  }

  // Four subscriptions, two a customer, all ending at `end`; then a run on
  // a clock that stands at 2025-06-01 23:59 and moves ten minutes at every
  // reading, so that a report reading it more than once crosses midnight.
  testing::RunResult run_on_a_moving_clock(const std::string& end, std::vector<std::string> args) {
    auto& service = server.service();
    service.set_subscriptions(
        1, {ending(11, "Microsoft 365 E3", 1, true, end), ending(12, "Visio Plan 2", 1, false, end)});
    service.set_subscriptions(2, {ending(21, "Teams Essentials", 1, false, end),
                                  ending(22, "Defender for Endpoint", 1, true, end)});
    // The counter lives behind a shared_ptr because an atomic cannot be copied while the lambda
    // holding it may be; copies of the lambda then still advance one common count. It is atomic so
    // that readings from several threads with --jobs 8 each get a distinct number.
    auto readings = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::sys_days{std::chrono::year{2025} / std::chrono::June / 1} +
                       std::chrono::hours{23} + std::chrono::minutes{59};
    // fetch_add returns the value before the increment, so the first reading is exactly 23:59 on 1
    // June, the second 00:09 on 2 June and the third 00:19.
    return run_tarvik(Invocation{
        .args = std::move(args),
        .env = credentials_env(),
        .now = [readings, start] { return start + std::chrono::minutes{10} * readings->fetch_add(1); },
        .api_base = server.base_url()});
  }

  // The format goes before the subcommand and the options under test after --days 7, so a case
  // lists only what differs. CSV is the default because its rows can be compared whole.
  testing::RunResult expiring(const std::vector<std::string>& options, const std::string& format = "csv") {
    std::vector<std::string> args = {"--format", format, "subscriptions", "expiring", "--days", "7"};
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }

  // GoogleTest builds a new fixture object for each test, so replies and subscriptions that one
  // test replaces do not reach the next.
  testing::FakeServer server;
};

// These constants are plain character pointers, and two of them cannot be added together. That is
// why sums of rows start with std::string(...), and why k_header + c.rows works only because rows
// is a std::string.
constexpr auto k_header = "Customer,SubscriptionId,Product,Seats,Status,EndDate\n";
// This subscription has no status code at all, and the report prints it as unknown.
constexpr auto k_teams = "\"Fabrikam, Inc.\",21,Teams Essentials,5,unknown,2025-06-02\n";
constexpr auto k_e3 = "Contoso,11,Microsoft 365 E3,5,active,2025-06-03\n";
constexpr auto k_visio = "Contoso,12,Visio Plan 2,5,active,2025-06-04\n";
constexpr auto k_project = "Contoso,13,Project Plan 3,5,suspended,2025-06-05\n";
// The label follows the status code 32 and not the date: the row reads expired although its end
// lies five days ahead.
constexpr auto k_defender = "\"Fabrikam, Inc.\",22,Defender for Endpoint,5,expired,2025-06-06\n";

TEST_F(ExpiringAlert, FiltersKeepWhatDoesNotRenewAndTheStatusesAskedFor) {
  struct Case {
    std::vector<std::string> options;
    std::string rows;
  };
  // Rows stand in order of end date, whichever customer they belong to. In the case that asks for
  // expired and active together with --no-auto-renew, ids 11 and 22 match by status but renew, so
  // only id 12 is left, and naming active twice does not print it twice.
  const std::vector<Case> cases = {
      {{}, std::string(k_teams) + k_e3 + k_visio + k_project + k_defender},
      // Auto-renewal off or unknown stays.
      {{"--no-auto-renew"}, std::string(k_teams) + k_visio + k_project},
      {{"--status", "active"}, std::string(k_e3) + k_visio},
      {{"--status=suspended,unknown"}, std::string(k_teams) + k_project},
      {{"--status", "expired,active,active", "--no-auto-renew"}, k_visio},
      {{"--status", "deleted"}, ""},
  };
  for (const auto& c : cases) {
    const auto result = expiring(c.options);
    // Without --exit-status a report that lists rows still exits with 0.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, k_header + c.rows) << ::testing::PrintToString(c.options);
  }
}

// Subscriptions the window cannot test are counted, among those the filters
// keep, on standard error after the report; the report and the exit status
// do not change, and a year-9999 end is an end that is known.
// What the report could not test is counted and named after it: those
// without an end date, and apart from them those whose end date cannot be
// read. A subscription that never ends (year 9999) is not counted; neither
// is one the filter leaves out. The exit status is the report's.
TEST_F(ExpiringAlert, SubscriptionsWithoutAnEndDateAreCountedAfterTheReport) {
  auto& service = server.service();
  auto no_end = ending(15, "Intune Plan 1", 1, true, "");
  no_end.end_date.reset();
  auto deleted_no_end = ending(23, "Entra ID P1", 4, false, "");
  deleted_no_end.end_date.reset();
  // Customer 2 has neither name nor domain here. The two outputs word that differently: a CSV row
  // shows (unknown), while a warning shows (no name) followed by the customer id, as the expected
  // strings below spell out.
  service.set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"},
                         {.id = 2, .name = std::nullopt, .domain = std::nullopt}});
  // Id 12 shows that a lower-case t and z and missing seconds are still a readable date. Id 16,
  // with its day-first dotted form, is not. Ids 17 and 18 end in year 9999, with and without a
  // time, and appear neither as rows nor in a warning.
  service.set_subscriptions(1, {
                                   ending(11, "Microsoft 365 E3", 1, true, "2025-06-03T00:00:00"),
                                   ending(12, "Visio Plan 2", 1, false, "2025-06-04t00:00z"),
                                   no_end,
                                   ending(16, "Power Apps", 2, false, "03.06.2025"),
                                   ending(17, "Azure plan", 1, true, "9999-12-31T00:00:00"),
                                   ending(18, "Azure plan", 1, true, "9999-12-31"),
                               });
  // Id 24 has a seconds value of 60, which counts as unreadable even though its date part is well
  // formed and inside the window. Id 23 carries status 4, which reads as deleted.
  service.set_subscriptions(
      2, {deleted_no_end, ending(22, "Defender for Endpoint", 32, true, "2025-06-06T00:00:00"),
          ending(24, "Power BI Pro", 1, true, "2025-06-05T00:00:60")});
  const std::string e3 = "Contoso,11,Microsoft 365 E3,5,active,2025-06-03\n";
  const std::string visio = "Contoso,12,Visio Plan 2,5,active,2025-06-04\n";
  const std::string defender = "(unknown),22,Defender for Endpoint,5,expired,2025-06-06\n";
  const std::string intune = "Contoso — Intune Plan 1 (sub 15)";
  const std::string entra = "(no name) 2 — Entra ID P1 (sub 23)";
  const std::string power_apps = "Contoso — Power Apps (sub 16)";
  const std::string power_bi = "(no name) 2 — Power BI Pro (sub 24)";
  const auto no_end_line = [](int count, const std::string& names) {
    return "  ⚠ " + std::to_string(count) +
           " subscription(s) have no end date and were not checked: " + names + "\n";
  };
  const auto unreadable_line = [](int count, const std::string& names) {
    return "  ⚠ " + std::to_string(count) +
           " subscription(s) have an end date that cannot be read: " + names + "\n";
  };
  struct Case {
    std::vector<std::string> options;
    std::string rows;
    std::string warnings;
    int status;
  };
  // Filters apply to the warnings as well as to the rows. With --no-auto-renew, ids 15 and 24
  // renew and are left out, so each warning counts one. With --status deleted --exit-status only
  // id 23 is kept: it is warned about but not listed, and the status stays 0. Names follow
  // customer order, customer 1 first.
  const std::vector<Case> cases = {
      {{},
       e3 + visio + defender,
       no_end_line(2, intune + "; " + entra) + unreadable_line(2, power_apps + "; " + power_bi),
       0},
      {{"--no-auto-renew"}, visio, no_end_line(1, entra) + unreadable_line(1, power_apps), 0},
      {{"--status", "active"}, e3 + visio, no_end_line(1, intune) + unreadable_line(1, power_bi), 0},
      {{"--status", "deleted", "--exit-status"}, "", no_end_line(1, entra), 0},
      {{"--status", "suspended"}, "", unreadable_line(1, power_apps), 0},
      {{"--status", "expired"}, defender, "", 0},
      {{"--exit-status"},
       e3 + visio + defender,
       no_end_line(2, intune + "; " + entra) + unreadable_line(2, power_apps + "; " + power_bi),
       3},
  };
  for (const std::string jobs : {"1", "8"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"--jobs",        jobs,       "--format", "csv",
                                       "subscriptions", "expiring", "--days",   "7"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const auto result = run(args);
      const auto where = ::testing::PrintToString(c.options) + " --jobs " + jobs;
      EXPECT_EQ(result.status, c.status) << where << result.err;
      EXPECT_EQ(result.out, k_header + c.rows) << where;
      // Gathers every warning line from standard error, wherever it stands, so that the comparison
      // also fails on a warning that was not expected.
      std::string warnings;
      for (std::size_t at = result.err.find("  ⚠ "); at != std::string::npos;
           at = result.err.find("  ⚠ ", at)) {
        const std::size_t end = result.err.find('\n', at) + 1;
        warnings += result.err.substr(at, end - at);
        at = end;
      }
      EXPECT_EQ(warnings, c.warnings) << where;
      // Checks position, which the comparison above does not: the warnings must be the last thing
      // written. For the case without warnings this holds trivially, and the comparison above does
      // the work.
      EXPECT_TRUE(result.err.ends_with(c.warnings)) << where << result.err;
    }
  }
}

// The warning names the first five, then says how many more.
TEST_F(ExpiringAlert, TheWarningNamesFiveAndCountsTheRest) {
  std::vector<Subscription> unending;
  for (std::uint64_t id = 101; id <= 108; ++id) {
    auto subscription = ending(id, "Plan " + std::to_string(id), 1, true, "");
    subscription.end_date.reset();
    unending.push_back(subscription);
  }
  // Splitting the eight as two and six makes the list of five names cross from one customer to the
  // next: 101 and 102 under Contoso, 103 to 105 under Fabrikam, Inc., and 106 to 108 as the 3
  // more.
  server.service().set_subscriptions(1, {unending.begin(), unending.begin() + 2});
  server.service().set_subscriptions(2, {unending.begin() + 2, unending.end()});
  const std::string five =
      "Contoso — Plan 101 (sub 101); Contoso — Plan 102 (sub 102); Fabrikam, Inc. — Plan 103 (sub 103); "
      "Fabrikam, Inc. — Plan 104 (sub 104); Fabrikam, Inc. — Plan 105 (sub 105)";
  for (const std::string jobs : {"1", "8"}) {
    const auto result = run({"--jobs", jobs, "subscriptions", "expiring", "--exit-status"});
    // Warnings alone do not count as a listed subscription, so even with --exit-status the result
    // is 0.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with("  ⚠ 8 subscription(s) have no end date and were not checked: " + five +
                                     " and 3 more\n"))
        << jobs << result.err;
  }
}

// The report reads the clock once: with a clock that moves ten minutes at
// every reading, across midnight, the same end date is the same number of
// days away in every row, and no row drops out of the window.
TEST_F(ExpiringAlert, OneMomentForTheWholeReport) {
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    // The end is 7 days and 30 seconds after the first reading, which gives 7 whole days. Measured
    // from the second reading, ten minutes later, it would be 6 days, 23 hours, 50 minutes and 30
    // seconds, and a row using that moment would show 6.
    const auto result = run_on_a_moving_clock(
        "2025-06-08T23:59:30",
        {"--jobs", jobs, "--format", "json", "subscriptions", "expiring", "--days", "7", "--full"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::int64_t> days_left;
    for (const auto& entry : nlohmann::json::parse(result.out)) days_left.push_back(entry.at("days_left"));
    // Comparing the whole list checks the number of rows together with their values, so a dropped
    // row fails here too.
    EXPECT_EQ(days_left, (std::vector<std::int64_t>{7, 7, 7, 7})) << result.out;
  }
}

// The tree marks what expires within 30 days by one moment too: on the
// same clock, subscriptions 31 days and 30 s away when the run starts stay
// unmarked, though the run's later moments would bring them within 30.
TEST_F(ExpiringAlert, OneMomentForTheWholeTree) {
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    // From 23:59 on 1 June to this end is 31 days and 30 seconds. A second reading at 00:09 would
    // leave 30 whole days and bring in the mark.
    const auto result = run_on_a_moving_clock("2025-07-02T23:59:30", {"--jobs", jobs, "tree"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Confirms that the tree really holds all four subscriptions; without it, the search for a
    // missing mark below would also pass on an empty tree.
    EXPECT_NE(result.out.find("2 customers · 4 subscriptions · 20 total seats\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("⚠"), std::string::npos) << result.out;
  }
}

// Every label a report prints is a choice of --status, and keeps the
// subscriptions of each code that reads so.
TEST_F(ExpiringAlert, EveryStatusLabelIsAChoice) {
  // Pairs each label with the codes that print as it. Two labels cover two codes each: 3 and 4
  // read as deleted, 0 and 5 as unknown. A code added to the loop below needs a place here, or it
  // will turn up as an extra row under some label.
  const struct Case {
    std::string label;
    std::vector<std::int32_t> codes;
  } cases[] = {{"active", {1}},   {"suspended", {2}}, {"deleted", {3, 4}},
               {"disabled", {6}}, {"cancelled", {8}}, {"converted", {16}},
               {"expired", {32}}, {"pending", {64}},  {"unknown", {0, 5}}};
  std::vector<Subscription> all;
  for (const std::int32_t code : {0, 1, 2, 3, 4, 5, 6, 8, 16, 32, 64}) {
    // The id is 100 plus the code and the name is P plus the code, so an expected row can be
    // worked out from the code alone: code 32 gives id 132 and P32. All ends are equal, so rows
    // with the same label must come out in the order they were loaded.
    all.push_back(ending(100 + static_cast<std::uint64_t>(code), "P" + std::to_string(code), code, false,
                         "2025-06-03T00:00:00"));
  }
  server.service().set_subscriptions(1, all);
  // Clears what SetUp gave customer 2, whose statuses would otherwise add rows under unknown and
  // expired.
  server.service().set_subscriptions(2, {});
  for (const auto& c : cases) {
    const auto result = expiring({"--status", c.label});
    EXPECT_EQ(result.status, 0) << c.label << result.err;
    std::string rows;
    for (const std::int32_t code : c.codes) {
      rows += "Contoso," + std::to_string(100 + code) + ",P" + std::to_string(code) + ",5," + c.label +
              ",2025-06-03\n";
    }
    EXPECT_EQ(result.out, k_header + rows) << c.label;
  }
}

TEST_F(ExpiringAlert, ExitStatusTellsWhetherTheReportListsAnything) {
  struct Case {
    std::vector<std::string> options;
    std::string format;
    int status;
  };
  // Each case must keep --exit-status as its first option, because the loop removes the first
  // element to get the plain run. Status 3 means at least one row was listed, whatever the format;
  // 0 means none was.
  const std::vector<Case> cases = {
      {{"--exit-status"}, "table", 3},
      {{"--exit-status", "--no-auto-renew"}, "json", 3},
      {{"--exit-status", "--status", "deleted"}, "table", 0},
      {{"--exit-status", "--status", "deleted"}, "csv", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> without = c.options;
    without.erase(without.begin());
    // Runs the same report without and with --exit-status and requires equal output and errors, so
    // the option may change the exit status and nothing else.
    const auto plain = expiring(without, c.format);
    const auto alert = expiring(c.options, c.format);
    EXPECT_EQ(alert.status, c.status) << ::testing::PrintToString(c.options) << alert.err;
    EXPECT_EQ(alert.out, plain.out);
    EXPECT_EQ(alert.err, plain.err);
  }
}

// An empty table names the filter that emptied it, its options as a command
// line gives them: --no-auto-renew first, the statuses in the order given.
TEST_F(ExpiringAlert, AnEmptyFilteredTableSaysWhichFilterMatchedNothing) {
  struct Case {
    std::vector<std::string> options;
    std::string filter;
  };
  // The filter text is normalised from the options: --status=pending,deleted comes back with a
  // space, --exit-status is left out since it filters nothing, and --no-auto-renew moves to the
  // front. In the last case id 22 is expired but renews, so only the two options together empty
  // the table.
  const std::vector<Case> cases = {
      {{"--status", "deleted"}, "--status deleted"},
      {{"--status=pending,deleted", "--exit-status"}, "--status pending,deleted"},
      {{"--status", "deleted", "--no-auto-renew"}, "--no-auto-renew --status deleted"},
      {{"--no-auto-renew", "--status", "expired"}, "--no-auto-renew --status expired"},
  };
  for (const auto& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      // Builds its own arguments because expiring() always passes --format and has no place for
      // --jobs; here the default table format is wanted.
      const auto none = run([&] {
        std::vector<std::string> args = {"--jobs", jobs, "subscriptions", "expiring", "--days", "7"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        return args;
      }());
      EXPECT_EQ(none.status, 0) << none.err;
      EXPECT_EQ(
          none.out,
          "\n  Subscriptions expiring within 7 days:\n\n  ✅ No subscriptions expiring within 7 days match " +
              c.filter + ".\n")
          << ::testing::PrintToString(c.options);
    }
  }
  // Without a filter the line stays as it was.
  server.service().set_subscriptions(1, {});
  server.service().set_subscriptions(2, {});
  // Leaves out --days as well, so the heading and the message show the default of 30.
  EXPECT_EQ(run({"subscriptions", "expiring"}).out,
            "\n  Subscriptions expiring within 30 days:\n\n  ✅ No subscriptions expiring within 30 days.\n");
}

TEST_F(ExpiringAlert, AFailureStillEndsWithStatusOne) {
  // Only customer 2's subscriptions fail. Customer 1 is still read, so the run has rows to list
  // and must nevertheless report itself as incomplete.
  server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=2",
                   testing::Reply{500, "boom"});
  // Judged by customer 1's rows alone, these would end with 3 and 0. A failed read takes
  // precedence over both, so a caller cannot mistake an incomplete report for an answer.
  for (const auto& options : {std::vector<std::string>{"--exit-status"},
                              std::vector<std::string>{"--exit-status", "--status", "deleted"}}) {
    const auto result = expiring(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(
        "  ⚠ Skipped customer Fabrikam, Inc. (2): HTTP 500 Internal Server Error — boom\n"
        "❌ Incomplete report: 1 customer(s) could not be read\n"))
        << result.err;
  }
  // Fails the customer list itself, so there is no customer to report on; the status is 1 here
  // too.
  server.set_reply("/api/v1/customertenants/", testing::Reply{500, "down"});
  EXPECT_EQ(expiring({"--exit-status"}).status, 1);
}

TEST_F(ExpiringAlert, AnUnknownStatusIsAUsageErrorListingTheLabels) {
  const std::string usage =
      "\n\nUsage: tarvik subscriptions expiring [OPTIONS]\n\nFor more information, try '--help'.\n";
  const std::string labels =
      "' for '--status <LIST>' [possible values: active, suspended, deleted, disabled, cancelled, converted, "
      "expired, pending, unknown]";
  struct Case {
    std::string value;
    std::string invalid;
  };
  // A trailing comma leaves an empty last item, and the message quotes that item, not the whole
  // list. Labels are case-sensitive, so Active is refused.
  const std::vector<Case> cases = {{"actve", "actve"}, {"active,", ""}, {"Active", "Active"}};
  for (const auto& c : cases) {
    const auto result = run({"subscriptions", "expiring", "--status", c.value});
    // Usage errors have their own status 2, distinct from 1 for a failed run and 3 for a report
    // with rows, and write nothing to standard output.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, banner() + "error: invalid value '" + c.invalid + labels + usage) << c.value;
  }
}

// The help text is compared in full, so any new option, default or label has to be entered here.
// The status labels also appear, in the same order, in the usage error checked above; the two must
// change together.
TEST_F(ExpiringAlert, HelpListsTheNewOptions) {
  const auto result = run({"subscriptions", "expiring", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "Show subscriptions expiring within N days (across all customers)\n"
      "\n"
      "Usage: tarvik subscriptions expiring [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --days <DAYS>    Number of days to look ahead [default: 30]\n"
      "      --no-auto-renew  Leave out subscriptions that renew automatically\n"
      "      --status <LIST>  Keep only subscriptions with one of these statuses, comma-separated "
      "[possible values: active, suspended, deleted, disabled, cancelled, converted, expired, pending, "
      "unknown]\n"
      "      --exit-status    Exit with status 3 when the report lists any subscription, 0 when none\n"
      "      --full           Add CustomerID, SubID, AutoRenew, Term, DaysLeft and CancelBy (a DaysLeft "
      "column in the table), then Value, NextSeats, NextTerm, ValueAtRenewal and Currency, and the value at "
      "stake per currency\n"
      "  -h, --help           Print help\n"
      "\n"
      "A subscription without an end date is never listed; standard error counts those the filters "
      "keep.\n");
}

}  // namespace
}  // namespace tarvik
