/*
 * Checks the report of subscriptions whose cancellation window is still open, at two levels. The
 * CancellableCommand tests call subscriptions_cancellable through the report fixture and compare
 * its result string, out_ and err_; the CancellableRun tests start the program with arguments and
 * look at its exit status and streams. Both feed a fake server with subscriptions built by
 * with_deadline, under a clock fixed at noon UTC, so the expected hours follow from the deadlines
 * alone. A test sets the server's data or canned replies before it runs the report, because that
 * is where the report reads them.
 */
#include "report/cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

using testing::k_incomplete;

// Fills the fields a test does not care about with values that print plainly: 5 seats, status 1,
// which the reports show as active, automatic renewal and a one-year term. Quantity, renewal and
// term also take nullopt, to show how a value the API leaves out is printed.
Subscription with_deadline(std::uint64_t id, std::string name, std::optional<std::string> deadline,
                           std::optional<std::int64_t> quantity = 5, std::optional<bool> auto_renew = true,
                           std::optional<std::string> term = "P1Y") {
  Subscription s;
  s.id = id;
  s.name = std::move(name);
  s.quantity = quantity;
  s.status = 1;
  s.auto_renew_enabled = auto_renew;
  s.term_duration = std::move(term);
  s.cancellation_allowed_until = std::move(deadline);
  return s;
}

// The clock stands at 2025-06-01 12:00:00 UTC. The deadlines probe the
// window's edges and the API's date forms; the unnamed customer comes first
// in the API's order, and Northwind's subscriptions cannot be read.
class CancellableCommand : public testing::ReportCommandTest {
 protected:
  CancellableCommand() {
    auto& service = server_.service();
    // Customer 4 is served first, but its subscription 41 ties at 17:30 UTC with Contoso's 18 and
    // the reports put 18 ahead. The API's order of customers therefore does not settle a tie, and
    // moving customer 4 behind Contoso would stop the tests from showing that.
    service.set_customers({{4, std::nullopt, std::nullopt},
                           {2, "Fabrikam, Inc.", "fabrikam.com"},
                           {1, "Contoso", "contoso.com"},
                           {3, "Northwind", "northwind.com"}});
    // 19 stands before 18 here and also sorts before it as text, yet 17:30 at -05:00 is 22:30 UTC,
    // five hours later than 18. The order in the reports is right only if offsets are applied
    // before sorting. Likewise 17 is due at 12:55 UTC, an hour before the time written.
    service.set_subscriptions(
        1, {
               with_deadline(11, "Microsoft 365 E3", "2025-06-04T12:00:00"),  // exactly 72 hours
               with_deadline(12, "Visio Plan 2", "2025-06-04T12:00:01"),      // a second beyond
               with_deadline(13, "Project Plan 3", "2025-06-01T11:59:59.9"),  // just past
               with_deadline(14, "Teams Essentials", std::nullopt),           // no deadline
               with_deadline(15, "Azure plan", "9999-12-31T23:59:59"),        // not a deadline
               with_deadline(16, "Bad date", "04.06.2025"),                   // not a date
               with_deadline(17, "Power BI Pro", "2025-06-02T13:55:00.37+01:00", 1, false, "P1M"),
               with_deadline(19, "Exchange Online (Plan 1)", "2025-06-01T17:30:00-05:00", std::nullopt,
                             std::nullopt, std::nullopt),
               with_deadline(18, "Exchange Online (Plan 2)", "2025-06-01T17:30:00Z", 3),
           });
    // A blank instead of the T, a fraction of a second and a missing zone are read too, the last
    // as UTC. 21 closes at the very moment of the clock and is still listed. The comma in the name
    // of 22 forces quotes in CSV.
    service.set_subscriptions(
        2,
        {
            with_deadline(23, "Microsoft 365 Copilot", "2025-06-03 23:59:59.000", 40),
            with_deadline(21, "Ωmega Ünïcode Dynamics 365 Business Central Premium", "2025-06-01T12:00:00"),
            with_deadline(22, "Defender for Office 365 (Plan 1), annual", "2025-06-01T12:00:01Z", 1234567),
        });
    service.set_subscriptions(4, {with_deadline(41, "Defender for Endpoint", "2025-06-01T17:30:00", 10)});
    // Only the subscriptions of customer 3 fail; the list of customers still names Northwind and
    // the run goes on with the others. This reply is why the tests expect k_incomplete unless they
    // clear it.
    server_.set_reply(subscriptions_target(3), testing::Reply{500, "boom"});
  }

  // Returns what the command came to as text: "ok", k_incomplete or the error that stopped it. The
  // report itself lands in out_ and err_, which hold the output of one run at a time, so a loop
  // may call this again and compare whole streams.
  std::string cancellable(OutputFormat format, std::uint64_t hours = 72, bool alert = false) {
    return run(format, [=](ReportContext& ctx) {
      return subscriptions_cancellable(ctx, {.hours = hours, .alert = alert});
    });
  }

  // Warnings go to the error stream, so they never mix with the rows. A deadline that is missing
  // (14), past (13) or in the year 9999 (15) draws no warning; text that is not a date (16) does.
  static constexpr auto k_err =
      "  Fetching all customers...\n"
      "  ⚠ Skipped customer Northwind (3): HTTP 500 Internal Server Error — boom\n"
      "  ⚠ 1 subscription(s) have a deadline that cannot be read: Contoso — Bad date (sub 16)\n";
};

// Left rounds down: 5 h 30 min shows as 5 h, 24 h 55 min as 1 d, 59 h 59 min 59 s as 2 d 11 h, and
// one second as < 1 h. Of the thirteen subscriptions that can be read, 12 to 16 drop out and eight
// are listed.
TEST_F(CancellableCommand, Table) {
  // Both shortened names keep 34 bytes before the ellipsis. With Ω, Ü and ï at two bytes each that
  // is 31 characters in one and 34 in the other, while the padding counts characters, so the next
  // column still lines up. A seat count too wide for its column is printed whole: 1234567 pushes
  // the rest of its row one place to the right.
  const std::string expected =
      "\n"
      "  Cancellation windows closing within 72 hours:\n"
      "\n"
      "  Customer                   Product                              Seats   AutoRenew  CancelBy (UTC)   "
      " Left\n"
      "  ────────                   ───────                              ─────   ─────────  ──────────────   "
      " ────\n"
      "  Fabrikam, Inc.             Ωmega Ünïcode Dynamics 365 Busi…     5       yes        2025-06-01 12:00 "
      " < 1 h\n"
      "  Fabrikam, Inc.             Defender for Office 365 (Plan 1), …  1234567  yes        2025-06-01 "
      "12:00  < 1 h\n"
      "  Contoso                    Exchange Online (Plan 2)             3       yes        2025-06-01 17:30 "
      " 5 h\n"
      "  (no name) 4                Defender for Endpoint                10      yes        2025-06-01 17:30 "
      " 5 h\n"
      "  Contoso                    Exchange Online (Plan 1)             —       no         2025-06-01 22:30 "
      " 10 h\n"
      "  Contoso                    Power BI Pro                         1       no         2025-06-02 12:55 "
      " 1 d\n"
      "  Fabrikam, Inc.             Microsoft 365 Copilot                40      yes        2025-06-03 23:59 "
      " 2 d 11 h\n"
      "  Contoso                    Microsoft 365 E3                     5       yes        2025-06-04 12:00 "
      " 3 d\n"
      "\n"
      "  8 subscription(s) can still be cancelled; the first window closes in < 1 h\n";
  EXPECT_EQ(cancellable(OutputFormat::Table), k_incomplete);
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(err_.str(), k_err);
}

// Names are whole here, times carry seconds and HoursLeft is a plain number, such as 59 for 23.
// What 19 lacks becomes an empty cell, except AutoRenew, where a missing value reads no, just as a
// false one does. The customer without a name is (unknown) here and (no name) 4 in the table.
TEST_F(CancellableCommand, Csv) {
  EXPECT_EQ(cancellable(OutputFormat::Csv), k_incomplete);
  EXPECT_EQ(out_.str(),
            "Customer,CustomerID,SubID,Product,Seats,Status,AutoRenew,Term,CancelBy,HoursLeft\n"
            "\"Fabrikam, Inc.\",2,21,Ωmega Ünïcode Dynamics 365 Business Central Premium,5,active,yes,P1Y,"
            "2025-06-01T12:00:00Z,0\n"
            "\"Fabrikam, Inc.\",2,22,\"Defender for Office 365 (Plan 1), annual\",1234567,active,yes,P1Y,"
            "2025-06-01T12:00:01Z,0\n"
            "Contoso,1,18,Exchange Online (Plan 2),3,active,yes,P1Y,2025-06-01T17:30:00Z,5\n"
            "(unknown),4,41,Defender for Endpoint,10,active,yes,P1Y,2025-06-01T17:30:00Z,5\n"
            "Contoso,1,19,Exchange Online (Plan 1),,active,no,,2025-06-01T22:30:00Z,10\n"
            "Contoso,1,17,Power BI Pro,1,active,no,P1M,2025-06-02T12:55:00Z,24\n"
            "\"Fabrikam, Inc.\",2,23,Microsoft 365 Copilot,40,active,yes,P1Y,2025-06-03T23:59:59Z,59\n"
            "Contoso,1,11,Microsoft 365 E3,5,active,yes,P1Y,2025-06-04T12:00:00Z,72\n");
  EXPECT_EQ(err_.str(), k_err);
}

// JSON tells a missing value from a false one: auto_renew of 19 is null here but no in the table
// and in CSV. The window of 24 hours leaves out 17, due in 24 h 55 min, although its hours would
// round down to 24.
TEST_F(CancellableCommand, Json) {
  EXPECT_EQ(cancellable(OutputFormat::Json, 24), k_incomplete);
  const std::string fabrikam_22 =
      "  {\n"
      "    \"auto_renew\": true,\n"
      "    \"cancel_by\": \"2025-06-01T12:00:01Z\",\n"
      "    \"customer\": \"Fabrikam, Inc.\",\n"
      "    \"customer_id\": 2,\n"
      "    \"hours_left\": 0,\n"
      "    \"product\": \"Defender for Office 365 (Plan 1), annual\",\n"
      "    \"seats\": 1234567,\n"
      "    \"status\": \"active\",\n"
      "    \"subscription_id\": 22,\n"
      "    \"term\": \"P1Y\"\n"
      "  }";
  const std::string contoso_19 =
      "  {\n"
      "    \"auto_renew\": null,\n"
      "    \"cancel_by\": \"2025-06-01T22:30:00Z\",\n"
      "    \"customer\": \"Contoso\",\n"
      "    \"customer_id\": 1,\n"
      "    \"hours_left\": 10,\n"
      "    \"product\": \"Exchange Online (Plan 1)\",\n"
      "    \"seats\": null,\n"
      "    \"status\": \"active\",\n"
      "    \"subscription_id\": 19,\n"
      "    \"term\": null\n"
      "  }";
  const std::string out = out_.str();
  EXPECT_TRUE(
      out.starts_with("[\n  {\n    \"auto_renew\": true,\n    \"cancel_by\": \"2025-06-01T12:00:00Z\""))
      << out;
  // The commas on both sides show that 22 is neither the first nor the last entry.
  EXPECT_NE(out.find(",\n" + fabrikam_22 + ",\n"), std::string::npos) << out;
  // Within 24 hours: the five that close today, the last at 17:30 -05:00.
  EXPECT_TRUE(out.ends_with(",\n" + contoso_19 + "\n]\n")) << out;
  // An entry holds no nested object, so the opening braces count the entries.
  EXPECT_EQ(std::count(out.begin(), out.end(), '{'), 5);
}

// The window runs from now to the hours asked for, both ends included.
TEST_F(CancellableCommand, HoursSetTheWindow) {
  // With the failing reply gone the runs end "ok", although the deadline of 16 is still
  // unreadable: unlike a skipped customer, that does not make a report incomplete.
  server_.clear_replies();
  // The hours sit on either side of a deadline. 18 and 41 are due in 5.5 hours, so 5 leaves them
  // out and 6 takes them in; 19, due in 10.5, does the same between 10 and 11. 11 is due in 72
  // hours to the second: 71 misses it, 72 has it. A year brings in 12, but not 15.
  const struct Case {
    std::uint64_t hours;
    std::vector<std::string> ids;
  } cases[] = {
      {1, {"21", "22"}},
      {5, {"21", "22"}},
      {6, {"21", "22", "18", "41"}},
      {10, {"21", "22", "18", "41"}},
      {11, {"21", "22", "18", "41", "19"}},
      {71, {"21", "22", "18", "41", "19", "17", "23"}},
      {72, {"21", "22", "18", "41", "19", "17", "23", "11"}},
      {8760, {"21", "22", "18", "41", "19", "17", "23", "11", "12"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cancellable(OutputFormat::Json, c.hours), "ok");
    std::vector<std::string> listed;
    for (const auto& entry : nlohmann::json::parse(out_.str()))
      listed.push_back(std::to_string(entry.at("subscription_id").get<std::uint64_t>()));
    // Comparing lists rather than sets checks the order by deadline along with the contents.
    EXPECT_EQ(listed, c.ids) << c.hours << " hours";
  }
}

TEST_F(CancellableCommand, NothingInTheWindow) {
  server_.clear_replies();
  // These lists replace the fixture's: one window is past, one customer has nothing, and one
  // deadline is three hours off when two are asked for. Bad date goes with the old list, which is
  // why err_ holds just the progress line.
  server_.service().set_subscriptions(1, {with_deadline(11, "Old", "2025-05-30T00:00:00")});
  server_.service().set_subscriptions(2, {});
  server_.service().set_subscriptions(4, {with_deadline(41, "Later", "2025-06-01T15:00:00")});
  const struct Case {
    OutputFormat format;
    std::string expected;
  } cases[] = {
      {OutputFormat::Table,
       "\n"
       "  Cancellation windows closing within 2 hours:\n"
       "\n"
       "  ✅ No cancellation window closes within 2 hours.\n"},
      {OutputFormat::Csv,
       "Customer,CustomerID,SubID,Product,Seats,Status,AutoRenew,Term,CancelBy,HoursLeft\n"},
      {OutputFormat::Json, "[]\n"},
  };
  for (const auto& c : cases) {
    // alert is on, yet the result is "ok", since nothing is listed. Each format still writes its
    // frame, so an empty CSV keeps its header row and empty JSON is an array that parses.
    EXPECT_EQ(cancellable(c.format, 2, true), "ok");
    EXPECT_EQ(out_.str(), c.expected);
    EXPECT_EQ(err_.str(), "  Fetching all customers...\n");
  }
}

TEST_F(CancellableCommand, StopsWhenTheCustomersCannotBeRead) {
  // One failing customer is skipped, but without the list of customers there is nothing to report
  // on: the error becomes the result and not even the heading is printed.
  server_.set_reply("/api/v1/customertenants/", testing::Reply{401, "no"});
  EXPECT_EQ(cancellable(OutputFormat::Table), "HTTP 401 Unauthorized — no");
  EXPECT_EQ(out_.str(), "");
}

// The whole program: exit statuses, usage errors and help. The clock stands
// at 2025-06-01 12:00 UTC; Contoso's window closes in 5 hours, Fabrikam's
// in 3 days.
class CancellableRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt},
                           {.id = 2, .name = "Fabrikam", .domain = std::nullopt}});
    // Five hours and exactly 72 hours away: the default window lists both, 24 hours just Contoso,
    // and 4 hours neither.
    service.set_subscriptions(1, {with_deadline(11, "Microsoft 365 E3", "2025-06-01T17:00:00")});
    service.set_subscriptions(2, {with_deadline(21, "Visio Plan 2", "2025-06-04T12:00:00")});
  }

  testing::RunResult run(std::vector<std::string> args) {
    return testing::run_tarvik(testing::Invocation{
        .args = std::move(args), .env = testing::credentials_env(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
};

TEST_F(CancellableRun, ExitStatusTellsWhetherAnyWindowCloses) {
  const struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"subscriptions", "cancellable", "--exit-status"}, 3},
      {{"--format", "csv", "subscriptions", "cancellable", "--hours", "24", "--exit-status"}, 3},
      {{"--format", "json", "subscriptions", "cancellable", "--hours=4", "--exit-status"}, 0},
      {{"subscriptions", "cancellable", "--hours", "4", "--exit-status"}, 0},
  };
  for (const auto& c : cases) {
    // Drops the last argument, so a case has to end with --exit-status. The command then runs with
    // and without it, to show that the option changes the status and nothing that is printed.
    std::vector<std::string> without = c.args;
    without.pop_back();
    const auto plain = run(without);
    const auto alert = run(c.args);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(alert.status, c.status) << ::testing::PrintToString(c.args) << alert.err;
    EXPECT_EQ(alert.out, plain.out);
    EXPECT_EQ(alert.err, plain.err);
  }
  EXPECT_EQ(
      run({"subscriptions", "cancellable", "--hours", "24"}).out,
      "\n"
      "  Cancellation windows closing within 24 hours:\n"
      "\n"
      "  Customer                   Product                              Seats   AutoRenew  CancelBy (UTC)"
      "    Left\n"
      "  ────────                   ───────                              ─────   ─────────  ──────────────"
      "    ────\n"
      "  Contoso                    Microsoft 365 E3                     5       yes        2025-06-01 "
      "17:00  "
      "5 h\n"
      "\n"
      "  1 subscription(s) can still be cancelled; the first window closes in 5 h\n");

  // A skipped customer fails the run, whatever the report lists.
  server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=2",
                   testing::Reply{500, "boom"});
  const auto failed = run({"--jobs", "8", "subscriptions", "cancellable", "--exit-status"});
  // Status 1 wins over 3: Contoso's window is still listed, but the report is incomplete.
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(
      failed.err.ends_with("  ⚠ Skipped customer Fabrikam (2): HTTP 500 Internal Server Error — boom\n"
                           "❌ Incomplete report: 1 customer(s) could not be read\n"))
      << failed.err;
}

// Deadlines in every form the API may write them, at 2025-06-01 12:00 UTC:
// RFC 3339's lower-case "t" and "z" and a time without seconds are read,
// an offset is applied, and a deadline that cannot be read is counted and
// named after the report; the exit status stays the report's.
TEST_F(CancellableRun, DeadlinesInEveryForm) {
  // 101 and 103 fall on the same moment, 17:00 UTC. 109 passes the end of the year 9999 once its
  // offset is applied and is still taken as no deadline, neither listed nor counted. An empty text
  // (110) is counted as unreadable, whereas a deadline left out is not.
  server.service().set_subscriptions(
      1, {
             with_deadline(101, "Lower case", "2025-06-01t17:00:00z"),
             with_deadline(102, "No seconds", "2025-06-01T16:00Z"),
             with_deadline(103, "East of UTC", "2025-06-02T07:00:00+14:00"),     // 17:00 UTC
             with_deadline(104, "Passed 9 h ago", "2025-06-01T17:00:00+14:00"),  // 03:00 UTC
             with_deadline(105, "West of UTC", "2025-06-01T09:18:51-05:00"),     // 14:18:51 UTC
             with_deadline(106, "Date alone", "2025-06-01"),
             with_deadline(107, "Second 60", "2025-06-01T17:00:60Z"),
             with_deadline(108, "Offset out of range", "2025-06-01T17:00:00+25:00"),
             with_deadline(109, "Never", "9999-12-31T23:59:59-05:00"),
             with_deadline(110, "Empty", ""),
         });
  server.service().set_subscriptions(2, {with_deadline(21, "Unreadable", "tomorrow")});
  const std::string warning =
      "  ⚠ 5 subscription(s) have a deadline that cannot be read: Contoso — Date alone (sub 106); "
      "Contoso — Second 60 (sub 107); Contoso — Offset out of range (sub 108); Contoso — Empty (sub 110); "
      "Fabrikam — Unreadable (sub 21)\n";
  // One worker and eight must give the same rows and the same order of names in the warning.
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const auto csv = run({"--jobs", jobs, "--format", "csv", "subscriptions", "cancellable", "--hours", "24",
                          "--exit-status"});
    // The four rows give status 3; the five unreadable deadlines do not turn it into 1, as a
    // skipped customer would.
    EXPECT_EQ(csv.status, 3) << csv.err;
    EXPECT_EQ(csv.out,
              "Customer,CustomerID,SubID,Product,Seats,Status,AutoRenew,Term,CancelBy,HoursLeft\n"
              "Contoso,1,105,West of UTC,5,active,yes,P1Y,2025-06-01T14:18:51Z,2\n"
              "Contoso,1,102,No seconds,5,active,yes,P1Y,2025-06-01T16:00:00Z,4\n"
              "Contoso,1,101,Lower case,5,active,yes,P1Y,2025-06-01T17:00:00Z,5\n"
              "Contoso,1,103,East of UTC,5,active,yes,P1Y,2025-06-01T17:00:00Z,5\n");
    EXPECT_TRUE(csv.err.ends_with("  Fetching all customers...\n" + warning)) << csv.err;

    // Nothing in the window: the all-clear comes with the warning, and the
    // exit status says nothing was found.
    const auto table = run({"--jobs", jobs, "subscriptions", "cancellable", "--hours", "1", "--exit-status"});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out,
              "\n  Cancellation windows closing within 1 hours:\n\n"
              "  ✅ No cancellation window closes within 1 hours.\n");
    EXPECT_TRUE(table.err.ends_with("  Fetching all customers...\n" + warning)) << table.err;
  }
}

TEST_F(CancellableRun, HoursOutsideOneToAYearAreAUsageError) {
  // 0 and 8761 lie just outside the range, and -1 is taken as the value of --hours rather than as
  // another option. Status 2 keeps a usage error apart from a failed run (1) and a report with
  // rows (3).
  for (const std::string hours : {"0", "8761", "-1", "abc"}) {
    const auto result = run({"subscriptions", "cancellable", "--hours", hours});
    EXPECT_EQ(result.status, 2) << hours;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("error: invalid value '" + hours + "' for '--hours <HOURS>'"),
              std::string::npos)
        << result.err;
  }
  // 365 times 24 is 8760, and the limit itself is accepted.
  EXPECT_EQ(run({"subscriptions", "cancellable", "--hours", "8760"}).status, 0);
}

TEST_F(CancellableRun, HelpNamesTheOptions) {
  // The text is compared whole, so a new option, another default or a moved line break fails here.
  const auto result = run({"subscriptions", "cancellable", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "List subscriptions that can still be cancelled or reduced\n"
      "\n"
      "Usage: tarvik subscriptions cancellable [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --hours <HOURS>  List the cancellation windows that close within this many hours (1 to 8760) "
      "[default: 72]\n"
      "      --exit-status    Exit with status 3 when the report lists any subscription, 0 when none\n"
      "      --full           Add Value, NextSeats, NextTerm, ValueAtRenewal and Currency, and the value at "
      "stake per currency\n"
      "  -h, --help           Print help\n");
}

}  // namespace
}  // namespace tarvik
