/*
 * Drives the commands that change subscriptions, from plan to journal, against a fake server that
 * records what it was sent and what it applied. A run reads the subscriptions, prints the plan,
 * asks for consent unless --yes is given, and then writes one change after another, reading the
 * subscription again around a write. The tests hold three witnesses of that path against each
 * other: streams and exit status, the server's requests, and the journal file. Faults and hooks
 * are set on the server before a run, and the signal tests run the program in a forked child.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/subscription_document.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "main/driver.hpp"
#include "util/signal_handler.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::FakeServer;
using testing::Invocation;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFault;

// The subscriptions as the API serves them, members this program does not
// read among them. The clock stands at 2025-06-01 12:00 UTC: the window of
// 318551 is open, that of 318552 closed, 43 has none and 42 is suspended.
const std::string k_e3 =
    R"({"Id":318551,"Name":"Office 365 E3","Quantity":25,"Status":1,"TermDuration":"P1Y","BillingCycle":1,)"
    R"("CancellationAllowedUntilDate":"2025-06-02T10:00:00Z","CustomerTenant":{"Id":1,"PublisherCustomerId":"x"},)"
    R"("Future":{"Nested":[1,2.50,{"Quantity":7}]},"Notes":"  spaced  ",  "AutoRenewEnabled" : true})";
// The deadline has no zone and is taken as UTC, as the refusal that names 2025-05-30 13:55 UTC
// shows. Being past, it lets the seats go up but not down.
const std::string k_visio =
    R"({"Id":318552,"Name":"Visio Plan 2","Quantity":10,"Status":1,"TermDuration":"P1Y","BillingCycle":2,)"
    R"("CancellationAllowedUntilDate":"2025-05-30T13:55:00","CustomerTenant":{"Id":1}})";
// Status 2 is what the refusal calls suspended. Term, billing cycle and deadline are left out
// altogether.
const std::string k_teams =
    R"({"Id":42,"Name":"Teams Essentials","Quantity":3,"Status":2,"CustomerTenant":{"Id":2}})";
// BillingCycle 1 is the one the plan prints as monthly. With no deadline at all, the seats can be
// lowered only at renewal.
const std::string k_power_bi =
    R"({"Id":43,"Name":"Power BI Pro","Quantity":5,"Status":1,"TermDuration":"P1M","BillingCycle":1,)"
    R"("CustomerTenant":{"Id":2}})";

// The closing slash belongs to the path. Requests are matched by exact text, and the renewal path
// has no such slash.
constexpr auto k_e3_path = "/api/v1/subscriptions/318551/";
constexpr auto k_e3_renewal_path = "/api/v1/subscriptions/318551/next-term-instructions";

// The parameter is the number given to --jobs. It may let reads overlap, but writes, messages and
// journal have to come out the same for 1 and 8.
class ChangesTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt},
                           {.id = 2, .name = "Fabrikam", .domain = std::nullopt}});
    service.set_subscriptions_json(1, {k_e3, k_visio});
    service.set_subscriptions_json(2, {k_teams, k_power_bi});
  }

  // Puts --jobs ahead of the command, as a global option. The working directory and XDG_STATE_HOME
  // both lie in dir, so relative names resolve there and the default journal becomes
  // state/tarvik/changes.jsonl. A terminal_fd of -1 leaves the run without a terminal.
  RunResult run(std::vector<std::string> args, HttpOptions http = {}, int terminal_fd = -1) {
    args.insert(args.begin(), {"--jobs", std::to_string(GetParam())});
    Environment env = credentials_env();
    env["XDG_STATE_HOME"] = (dir.path() / "state").string();
    return testing::run_tarvik(Invocation{.args = std::move(args),
                                          .env = env,
                                          .cwd = dir.path(),
                                          .http = std::move(http),
                                          .api_base = server.base_url(),
                                          .terminal_fd = terminal_fd});
  }

  // Returns the requests of `method` to `path`.
  std::size_t sent(const std::string& method, const std::string& path) const {
    std::size_t count = 0;
    // Counts requests that arrived, even those refused or failed, while server.applied counts
    // writes that took effect. Both are needed to tell a write sent twice from one made twice.
    for (const auto& request : server.requests()) count += request.method == method && request.target == path;
    return count;
  }

  // Reads the default journal; a run given --journal writes elsewhere, and a dry run leaves none.
  std::string journal() const { return dir.read("state/tarvik/changes.jsonl"); }

  TempDir dir;
  FakeServer server;
};

// Names the two runs of a test jobs1 and jobs8, so a failure tells which setting broke.
INSTANTIATE_TEST_SUITE_P(Jobs, ChangesTest, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& jobs) {
                           return "jobs" + std::to_string(jobs.param);
                         });

TEST_P(ChangesTest, SetSeatsSendsTheDocumentAsReadWithOnlyTheSeatsChanged) {
  const auto result = run({"subscriptions", "set-seats", "318551", "20", "--yes"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The thirteen characters replaced are "Quantity":25, the subscription's own count; the nested
  // Quantity of 7 must stay. The document also holds 2.50, a double blank and a blank before a
  // colon, which parsing and writing the JSON anew would not keep. Equal text therefore shows that
  // the body was edited in place.
  std::string expected = k_e3;
  expected.replace(expected.find("\"Quantity\":25"), 13, "\"Quantity\":20");
  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.method == "PUT") bodies.push_back(request.body);
  }
  ASSERT_EQ(bodies.size(), 1u) << result.err;
  EXPECT_EQ(bodies[0], expected);
  EXPECT_EQ(server.applied(k_e3_path), 1u);
  EXPECT_NE(result.err.find("  ✅ 318551 Office 365 E3: seats 25 → 20\n  1 of 1 change(s) applied\n"),
            std::string::npos)
      << result.err;
  // A write leaves two lines, sending and then its outcome. From and to are strings even for
  // seats, so that terms and billing cycles fit the same members.
  EXPECT_EQ(
      journal(),
      R"({"time":"2025-06-01T12:00:00Z","organization":7,"customer":1,"subscription":318551,"field":"seats","from":"25","to":"20","result":"sending"})"
      "\n"
      R"({"time":"2025-06-01T12:00:00Z","organization":7,"customer":1,"subscription":318551,"field":"seats","from":"25","to":"20","result":"applied"})"
      "\n");
}

// The plan of k_changes_file. From is the present value even for a change at renewal: 25 seats and
// P1Y are what 318551 has now. The row of 318552 asks for the 10 seats it already has, so it does
// not appear, and its closed window is no reason to refuse the file.
constexpr auto k_plan_table =
    "\n  Planned changes:\n\n"
    "  Customer                   Product                              SubID       Change              From"
    "        To\n"
    "  ────────                   ───────                              ─────       ──────              ────"
    "        ──\n"
    "  Contoso                    Office 365 E3                        318551      seats               25"
    "          20\n"
    "  Contoso                    Office 365 E3                        318551      seats at renewal    25"
    "          18\n"
    "  Contoso                    Office 365 E3                        318551      term at renewal     P1Y"
    "         P1M\n"
    "  Fabrikam                   Power BI Pro                         43          billing at renewal  "
    "monthly"
    "     annual\n"
    "\n  4 change(s) to 2 customer(s)\n";

// CSV and JSON name a change by a fixed word, such as renew_seats, where the table prints seats at
// renewal.
constexpr auto k_plan_csv =
    "Customer,CustomerID,SubID,Product,Change,From,To\n"
    "Contoso,1,318551,Office 365 E3,seats,25,20\n"
    "Contoso,1,318551,Office 365 E3,renew_seats,25,18\n"
    "Contoso,1,318551,Office 365 E3,renew_term,P1Y,P1M\n"
    "Fabrikam,2,43,Power BI Pro,renew_billing,monthly,annual\n";

// A reviewed file: the columns of a report, one row that changes nothing,
// a blank line and cells left empty.
constexpr auto k_changes_file =
    "Customer,SubID,Product,Seats,RenewSeats,RenewTerm,RenewBilling,Left\n"
    "Contoso,318551,Office 365 E3,20,18,p1m,,5 h\n"
    "Contoso,318552,Visio Plan 2,10,,,,\n"
    "\n"
    "Fabrikam,43,Power BI Pro,,,,Annual,\n";

TEST_P(ChangesTest, DryRunShowsThePlanInEveryFormatAndWritesNothing) {
  // The file writes p1m and Annual, and the plan shows P1M and annual: case is ignored and the
  // usual spelling is printed. Columns that ask for no change, such as Product and Left, are
  // passed over.
  dir.write("changes.csv", k_changes_file);
  const std::string json = R"([
  {
    "change": "seats",
    "customer": "Contoso",
    "customer_id": 1,
    "from": "25",
    "product": "Office 365 E3",
    "subscription_id": 318551,
    "to": "20"
  },
  {
    "change": "renew_seats",
    "customer": "Contoso",
    "customer_id": 1,
    "from": "25",
    "product": "Office 365 E3",
    "subscription_id": 318551,
    "to": "18"
  },
  {
    "change": "renew_term",
    "customer": "Contoso",
    "customer_id": 1,
    "from": "P1Y",
    "product": "Office 365 E3",
    "subscription_id": 318551,
    "to": "P1M"
  },
  {
    "change": "renew_billing",
    "customer": "Fabrikam",
    "customer_id": 2,
    "from": "monthly",
    "product": "Power BI Pro",
    "subscription_id": 43,
    "to": "annual"
  }
]
)";
  // With --exit-status a plan with changes gives 3 and an empty one 0. The last two cases ask for
  // what is already there, 25 seats and a P1Y term, and an empty plan still prints its header row
  // or a sentence. Options may stand before or after the file name.
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"apply", "changes.csv", "--dry-run"}, 0, k_plan_table},
      {{"--format", "csv", "apply", "changes.csv", "--dry-run", "--exit-status"}, 3, k_plan_csv},
      {{"--format", "json", "apply", "--dry-run", "changes.csv"}, 0, json},
      {{"--format", "csv", "subscriptions", "set-seats", "318551", "25", "--dry-run", "--exit-status"},
       0,
       "Customer,CustomerID,SubID,Product,Change,From,To\n"},
      {{"subscriptions", "renew-with", "318551", "--seats", "25", "--term", "P1Y", "--dry-run"},
       0,
       "\n  Planned changes:\n\n  ✅ Nothing to change: every subscription already has what was asked for.\n"},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
  }
  // One check after the loop covers the five cases, because the server keeps its requests from run
  // to run.
  EXPECT_EQ(sent("PUT", k_e3_path) + sent("POST", k_e3_renewal_path), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state")) << "a dry run opens no journal";
}

// The plan's reads go as many at once as --jobs allows.
TEST_P(ChangesTest, ThePlanIsReadUnderJobs) {
  // Four rows give eight jobs something to overlap. The suspended 42 and 318552 with its closed
  // window are planned as well: both bar a cut of the present seats, not a change at renewal.
  dir.write("all.csv", "SubID,RenewSeats\n318551,1\n318552,1\n42,1\n43,1\n");
  // Reads answered at once might never meet, even with eight jobs; 30 ms for an answer makes them
  // overlap, so that most_at_once can tell the two settings apart.
  server.set_latency(std::chrono::milliseconds(30));
  const auto result = run({"--format", "csv", "apply", "all.csv", "--dry-run"});
  server.set_latency(std::chrono::milliseconds(0));
  EXPECT_EQ(result.status, 0) << result.err;
  // The header and four rows make five lines.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5) << result.out;
  if (GetParam() == 1) {
    EXPECT_EQ(server.most_at_once(), 1u);
  } else {
    EXPECT_GT(server.most_at_once(), 1u);
  }
}

TEST_P(ChangesTest, RefusesWhatMustNotBeDoneBeforeAnyWrite) {
  // The first two cases lower seats, past the window and without one, and the message offers
  // renew-with along with the number asked for. For 42 the status decides, even though 5 is more
  // than its 3 seats. For 999 the API's own answer is passed on.
  const struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"subscriptions", "set-seats", "318552", "5", "--yes"},
       "The cancellation window of subscription 318552 closed at 2025-05-30 13:55 UTC; use renew-with "
       "--seats 5 "
       "to lower it at renewal"},
      {{"subscriptions", "set-seats", "43", "2", "--yes"},
       "Subscription 43 has no cancellation window; use renew-with --seats 2 to lower it at renewal"},
      {{"subscriptions", "set-seats", "42", "5", "--yes"},
       "Subscription 42 is suspended; only an active subscription can have its seats changed"},
      {{"subscriptions", "set-seats", "999", "5", "--yes"},
       "Cannot read subscription 999: HTTP 404 Not Found — {\"Message\":\"Subscription not found.\"}"},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("❌ " + c.error + "\n")) << result.err;
    // A refusal comes before the plan is printed, so the output stays empty.
    EXPECT_EQ(result.out, "");
  }
  dir.write("refused.csv", "SubID,Seats\n318552,5\n43,2\n318551,30\n");
  const auto several = run({"apply", "refused.csv", "--yes"});
  EXPECT_EQ(several.status, 1);
  EXPECT_NE(several.err.find("  ❌ refused.csv:2: The cancellation window of subscription 318552 closed at "
                             "2025-05-30 13:55 UTC; use renew-with --seats 5 to lower it at renewal\n"
                             "  ❌ refused.csv:3: Subscription 43 has no cancellation window; use renew-with "
                             "--seats 2 to lower it at renewal\n"
                             "❌ 2 change(s) cannot be made; nothing was applied\n"),
            std::string::npos)
      << several.err;
  // This has to stand before the next run, which does send a PUT.
  for (const auto& request : server.requests()) EXPECT_NE(request.method, "PUT");
  // More seats after the window closed are not refused.
  const auto more = run({"subscriptions", "set-seats", "318552", "12", "--yes"});
  EXPECT_EQ(more.status, 0) << more.err;
  EXPECT_EQ(server.applied("/api/v1/subscriptions/318552/"), 1u);
  // A subscription of another organization is changed only under that one.
  server.service().set_customers_json(
      {R"({"Id":1,"Name":"Contoso"})",
       R"({"Id":2,"Name":"Fabrikam","Organization":{"Id":99,"Name":"Nordlys"}})"});
  // Going from 5 to 6 seats needs no window, so the organization is the one reason left to refuse.
  const auto elsewhere = run({"subscriptions", "set-seats", "43", "6", "--yes"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_TRUE(
      elsewhere.err.ends_with("❌ Subscription 43 belongs to organization 99 (Nordlys); use --org 99\n"))
      << elsewhere.err;
  EXPECT_EQ(server.applied("/api/v1/subscriptions/43/"), 0u);
}

// Consent is asked on the terminal and only "y" or "yes" goes on; without
// a terminal nothing is written unless --yes is given.
TEST_P(ChangesTest, ConsentOnTheTerminal) {
  // applied is a running total, as one server counts across the cases: 1 after YES, 2 after y.
  // Blanks around the answer and its case do not matter, and an empty line means no, as the
  // capital N in the prompt says.
  const struct Case {
    std::optional<std::string> typed;  // nothing: no terminal
    std::size_t applied;
    std::string error;  // the last line, "" when all went well
  } cases[] = {
      {std::nullopt, 0,
       "❌ Not applied: standard input is not a terminal; review the plan and run again with --yes\n"},
      {"n\r", 0, "❌ Not applied\n"},
      {"\r", 0, "❌ Not applied\n"},
      {" YES \r", 1, ""},
      {"y\r", 2, ""},
  };
  for (const Case& c : cases) {
    int master = -1;
    int slave = -1;
    if (c.typed) {
      ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      // The answer is written before the program starts and waits in the terminal's buffer. In its
      // default mode a terminal turns the carriage return into the newline that ends the line;
      // without it the program would go on waiting.
      ASSERT_EQ(write(master, c.typed->data(), c.typed->size()), static_cast<ssize_t>(c.typed->size()));
    }
    const auto result = run({"subscriptions", "set-seats", "318551", "21"}, {}, slave);
    if (c.typed) {
      // Both ends stay open until the run is over, since closing the master earlier would hang up
      // the terminal under the program.
      close(master);
      close(slave);
    }
    EXPECT_EQ(server.applied(k_e3_path), c.applied) << ::testing::PrintToString(c.typed);
    EXPECT_NE(result.out.find("318551      seats"), std::string::npos) << "the plan comes first";
    if (c.typed) {
      EXPECT_NE(result.err.find("Apply 1 change(s) to 1 customer(s)? [y/N] "), std::string::npos)
          << result.err;
    }
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      // Put back for the next case.
      server.service().set_subscriptions_json(1, {k_e3, k_visio});
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
    }
  }
}

// Someone changes the subscription between the plan and the write: the
// change is not made.
TEST_P(ChangesTest, AStalePlanIsNotApplied) {
  // Counts the reads of 318551: the first serves the plan, the second is the check right before
  // the write. The conditions are tested in order, so ++reads runs only for a GET of this path,
  // and the seats change just before the second answer goes out. Changed at the first read, they
  // would merely give a plan that starts from 30.
  std::size_t reads = 0;
  server.set_before_answer([&](const httplib::Request& request) {
    if (request.method != "GET" || request.path != k_e3_path || ++reads != 2) return;
    std::string changed = k_e3;
    changed.replace(changed.find("\"Quantity\":25"), 13, "\"Quantity\":30");
    server.service().set_subscriptions_json(1, {changed, k_visio});
  });
  const auto result = run({"subscriptions", "set-seats", "318551", "20", "--yes"});
  // The hook refers to the local reads and the server outlives it, so the hook is taken off here.
  server.set_before_answer({});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with(
      "  ❌ 318551 Office 365 E3: seats 25 → 20: not made: it changed since the plan (now seats 30)\n"
      "❌ 0 of 1 change(s) applied\n"))
      << result.err;
  EXPECT_EQ(sent("PUT", k_e3_path), 0u);
  // The delimiter x is needed: the text has a closing parenthesis followed by a quote after "seats
  // 30", which would end a plain raw string.
  EXPECT_NE(journal().find(
                R"x("result":"not made","reason":"not made: it changed since the plan (now seats 30)"})x"),
            std::string::npos)
      << journal();
}

// One write of subscription 318551 (seats 25) under `kind` of fault, on a
// server of its own: how often it was sent and made, and the results the
// journal holds, in order.
struct FaultedWrite {
  RunResult result;
  std::size_t sent = 0;
  std::size_t applied = 0;
  // The results in the order of the lines, joined by blanks, such as "sending failed sending
  // applied".
  std::string journal_results;
};

FaultedWrite write_under_fault(int jobs, const std::string& path, const std::string& method,
                               WriteFault::Kind kind, const std::string& retries,
                               const std::vector<std::string>& command) {
  // Server and journal are new for a call, since both keep what earlier runs left and would spoil
  // the counts of the next case.
  TempDir state;
  FakeServer server;
  server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
  server.service().set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt}});
  server.service().set_subscriptions_json(1, {k_e3});
  // The delay of 1500 ms is three times the client's time-out of 500 ms, so under
  // TimeOutAfterApplying the program gives up before the answer comes.
  server.set_write_fault(path, {.kind = kind, .delay = std::chrono::milliseconds(1500)});
  HttpOptions quick;
  quick.timeout = std::chrono::milliseconds(500);
  // Waits between tries return at once, so retries cost the test no time.
  quick.sleep = [](std::chrono::milliseconds) {};
  Environment env = credentials_env();
  env["XDG_STATE_HOME"] = state.path().string();
  std::vector<std::string> args = {"--jobs", std::to_string(jobs), "--retries", retries};
  args.insert(args.end(), command.begin(), command.end());
  FaultedWrite write;
  write.result =
      testing::run_tarvik(Invocation{.args = args, .env = env, .http = quick, .api_base = server.base_url()});
  for (const auto& request : server.requests())
    write.sent += request.method == method && request.target == path;
  write.applied = server.applied(path);
  // XDG_STATE_HOME is the temporary directory itself here, hence no state/ in front as in the
  // fixture. A line that is not JSON makes parse throw, which fails the test.
  std::istringstream lines(state.read("tarvik/changes.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    write.journal_results += (write.journal_results.empty() ? "" : " ") +
                             nlohmann::json::parse(line).at("result").get<std::string>();
  }
  return write;
}

// Every fault of a write: how often it was sent and made, and what the run
// and the journal say. A write is sent again only after a read shows it
// was not made, and never after a refusal.
TEST_P(ChangesTest, AWriteIsNeverMadeTwice) {
  using Kind = WriteFault::Kind;
  // After FailBefore the read-back shows the old seats, so one retry sends a second write, which
  // goes through: two sent, one applied. After the faults that follow an applied change it shows
  // 20 seats, so the write counts as applied and the three retries stay unused. A refusal is an
  // answer rather than a fault and ends the matter at once.
  const struct Case {
    std::string what;
    Kind kind;
    std::string retries;
    std::size_t sent;
    std::size_t applied;
    std::string journal_results;  // the results, in order
    std::string line;             // the result line
  } cases[] = {
      {"refused", Kind::Refuse, "3", 1, 0, "sending failed",
       "  ❌ 318551 Office 365 E3: seats 25 → 20: SeatCountNotAllowed: The seat count cannot be lowered "
       "now.\n"},
      {"500 before, no retries", Kind::FailBefore, "0", 1, 0, "sending failed",
       "  ❌ 318551 Office 365 E3: seats 25 → 20: HTTP 500 Internal Server Error — "
       "{\"Message\":\"An error has occurred.\"}; not applied\n"},
      {"500 before, one retry", Kind::FailBefore, "1", 2, 1, "sending failed sending applied",
       "  ✅ 318551 Office 365 E3: seats 25 → 20\n"},
      {"500 after applying", Kind::FailAfter, "3", 1, 1, "sending applied",
       "  ✅ 318551 Office 365 E3: seats 25 → 20\n"},
      {"dropped after applying", Kind::DropAfterApplying, "3", 1, 1, "sending applied",
       "  ✅ 318551 Office 365 E3: seats 25 → 20\n"},
      {"time-out after applying", Kind::TimeOutAfterApplying, "3", 1, 1, "sending applied",
       "  ✅ 318551 Office 365 E3: seats 25 → 20\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultedWrite write = write_under_fault(GetParam(), k_e3_path, "PUT", c.kind, c.retries,
                                                 {"subscriptions", "set-seats", "318551", "20", "--yes"});
    EXPECT_EQ(write.sent, c.sent);
    EXPECT_EQ(write.applied, c.applied);
    // The status follows the change and not the answer to the write: a 500 after applying still
    // exits 0.
    EXPECT_EQ(write.result.status, c.applied == 1 ? 0 : 1) << write.result.err;
    EXPECT_NE(write.result.err.find(c.line), std::string::npos) << write.result.err;
    EXPECT_EQ(write.journal_results, c.journal_results);
  }
}

// The renewal's write under the same faults: its outcome is read back from
// the next-term instructions before it is ever sent again.
TEST_P(ChangesTest, ARenewalIsNeverMadeTwice) {
  using Kind = WriteFault::Kind;
  // The counts match those of the PUT cases: one request where the change was made in spite of the
  // error, two where the first was not made. Refusal has its own test further down.
  const struct Case {
    std::string what;
    Kind kind;
    std::string retries;
    std::size_t sent;
    std::size_t applied;
    std::string journal_results;
  } cases[] = {
      {"500 before, no retries", Kind::FailBefore, "0", 1, 0, "sending failed"},
      {"500 before, one retry", Kind::FailBefore, "1", 2, 1, "sending failed sending applied"},
      {"500 after applying", Kind::FailAfter, "3", 1, 1, "sending applied"},
      {"dropped after applying", Kind::DropAfterApplying, "3", 1, 1, "sending applied"},
      {"time-out after applying", Kind::TimeOutAfterApplying, "3", 1, 1, "sending applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A renewal is a POST to the next-term path instead of a PUT of the document, so path, method
    // and command have to change together here.
    const FaultedWrite write =
        write_under_fault(GetParam(), k_e3_renewal_path, "POST", c.kind, c.retries,
                          {"subscriptions", "renew-with", "318551", "--seats", "20", "--yes"});
    EXPECT_EQ(write.sent, c.sent);
    EXPECT_EQ(write.applied, c.applied);
    EXPECT_EQ(write.result.status, c.applied == 1 ? 0 : 1) << write.result.err;
    if (c.applied == 1) {
      EXPECT_NE(write.result.err.find("  ✅ 318551 Office 365 E3: seats at renewal 25 → 20\n"),
                std::string::npos)
          << write.result.err;
    }
    EXPECT_EQ(write.journal_results, c.journal_results);
  }
}

// A write whose outcome is unknown, and that cannot be read back, is not
// sent again: the journal and the result say so.
TEST_P(ChangesTest, AWriteThatCannotBeReadBackIsUnknownAndNotRepeated) {
  // The change is made and then answered with a 500, so the server counts it as applied although
  // the program cannot find that out.
  server.set_write_fault(k_e3_path, {.kind = WriteFault::Kind::FailAfter});
  // The 503 is put in place only when the PUT arrives, because the reads for the plan and for the
  // check before the write must still succeed. The PUT itself gets the 500 of the fault, and this
  // reply meets the reads that follow.
  server.set_before_answer([&](const httplib::Request& request) {
    if (request.method == "PUT")
      server.set_reply(k_e3_path, {.status = 503, .body = "down", .headers = {{"Retry-After", "0"}}});
  });
  HttpOptions no_waits;
  no_waits.sleep = [](std::chrono::milliseconds) {};
  const auto result =
      run({"--retries", "2", "subscriptions", "set-seats", "318551", "20", "--yes"}, no_waits);
  server.set_before_answer({});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(
      result.err.find("  ❌ 318551 Office 365 E3: seats 25 → 20: HTTP 500 Internal Server Error — "
                      "{\"Message\":\"An error has occurred.\"}, but it could not be read back (HTTP 503 "
                      "Service Unavailable — down); check it before trying again\n"),
      std::string::npos)
      << result.err;
  // Two retries are allowed, but with the outcome unknown another PUT might repeat a change
  // already made.
  EXPECT_EQ(sent("PUT", k_e3_path), 1u);
  EXPECT_EQ(server.applied(k_e3_path), 1u);
  // "unknown" is kept apart from "failed", which stands for a write known not to have been made.
  EXPECT_NE(journal().find(R"("result":"unknown")"), std::string::npos) << journal();
}

TEST_P(ChangesTest, UsageErrors) {
  // A bare -1 reads as an option, hence the unexpected argument, while P2Y is checked against the
  // terms allowed. A single subscription belongs to one organization, so --org all is turned down.
  const struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"subscriptions", "renew-with", "318551"}, "at least one of --seats, --term, --billing is needed"},
      {{"--org", "all", "subscriptions", "set-seats", "318551", "3"},
       "the argument '--org all' cannot be used with 'subscriptions set-seats'; name one organization with "
       "--org ID"},
      {{"subscriptions", "renew-with", "318551", "--term", "P2Y"}, "invalid value 'P2Y' for '--term <TERM>'"},
      {{"subscriptions", "set-seats", "318551", "-1"}, "unexpected argument '-1' found"},
  };
  for (const Case& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  // The server keeps the requests of the whole loop, so this shows that none of the cases reached
  // the API.
  EXPECT_TRUE(server.requests().empty());
}

TEST_P(ChangesTest, ARefusedRenewalIsNotRepeated) {
  // A code and text unlike the default ones show that the message repeats what the API said, as
  // code, colon, text.
  server.set_write_fault(k_e3_renewal_path, {.kind = WriteFault::Kind::Refuse,
                                             .reason_code = "InvalidQuantity",
                                             .description = "Quantity is below the minimum."});
  const auto result =
      run({"--retries", "3", "subscriptions", "renew-with", "318551", "--seats", "2", "--yes"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      result.err.ends_with("  ❌ 318551 Office 365 E3: seats at renewal 25 → 2: InvalidQuantity: Quantity "
                           "is below the minimum.\n❌ 0 of 1 change(s) applied\n"))
      << result.err;
  // A refusal is final, so the three retries allowed lead to no second POST.
  EXPECT_EQ(sent("POST", k_e3_renewal_path), 1u);
  EXPECT_EQ(server.applied(k_e3_renewal_path), 0u);
}

// Every kind of error in a file of changes, each with its file and line,
// before anything is asked of the API.
TEST_P(ChangesTest, ErrorsInTheFileComeWithTheirLineBeforeAnyRequest) {
  // One error forms the closing line itself; several are indented, a line for each, with a count
  // at the end. Checking goes on after an error, even within a row: 5,-1,P9Y gives two. Column
  // names are matched without regard to case, so Seats and seats are the same column. A
  // subscription may have one row only, since 3 and 2 seats for subscription 5 cannot both hold.
  const struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "❌ bad.csv is empty; it needs a header line\n"},
      {"Customer,Seats\nContoso,3\n",
       "❌ bad.csv:1: the header needs SubID and at least one of Seats, RenewSeats, RenewTerm, "
       "RenewBilling\n"},
      {"SubID,Product\n1,E3\n",
       "❌ bad.csv:1: the header needs SubID and at least one of Seats, RenewSeats, RenewTerm, "
       "RenewBilling\n"},
      {"SubID,Seats,seats\n1,2,3\n", "❌ bad.csv:1: the column Seats is there twice\n"},
      {"SubID,Seats\nabc,3\n", "❌ bad.csv:2: SubID \"abc\" is not a subscription id\n"},
      {"SubID,Seats\n5,-3\n", "❌ bad.csv:2: Seats -3 is negative\n"},
      {"SubID,RenewSeats\n5,2.5\n", "❌ bad.csv:2: RenewSeats \"2.5\" is not a whole number of seats\n"},
      {"SubID,RenewTerm\n5,P2Y\n", "❌ bad.csv:2: RenewTerm \"P2Y\" is none of P1M, P1Y, P3Y\n"},
      {"SubID,RenewBilling\n5,weekly\n", "❌ bad.csv:2: RenewBilling \"weekly\" is none of monthly, annual\n"},
      // A cycle whose code the API's pages do not agree on is not sent.
      {"SubID,RenewBilling\n5,triennial\n",
       "❌ bad.csv:2: RenewBilling \"triennial\" is none of monthly, annual\n"},
      {"SubID,Seats\n5,3\n6,4\n5,2\n", "❌ bad.csv:4: subscription 5 is on line 2 already\n"},
      {"SubID,Seats\n5,\"3\n", "❌ bad.csv:2: a quoted field is not closed\n"},
      {"SubID,Seats,RenewTerm\nx,1,P1Y\n5,-1,P9Y\n",
       "  ❌ bad.csv:2: SubID \"x\" is not a subscription id\n"
       "  ❌ bad.csv:3: Seats -1 is negative\n"
       "  ❌ bad.csv:3: RenewTerm \"P9Y\" is none of P1M, P1Y, P3Y\n"
       "❌ 3 error(s) in bad.csv; nothing was read or applied\n"},
  };
  for (const Case& c : cases) {
    dir.write("bad.csv", c.text);
    const auto result = run({"apply", "bad.csv", "--yes"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(c.error)) << result.err;
  }
  // No --yes is given, and the missing file is reported before consent becomes a question.
  const auto missing = run({"apply", "missing.csv"});
  EXPECT_TRUE(missing.err.ends_with("❌ Cannot read missing.csv: No such file or directory\n")) << missing.err;
  EXPECT_TRUE(server.requests().empty()) << "not even the sign-in";
}

TEST_P(ChangesTest, ApplyMakesEveryChangeOfTheFileOneWriteAtATime) {
  dir.write("changes.csv", k_changes_file);
  // The relative journal path resolves against the working directory, like the file of changes. It
  // replaces the default journal, so no state folder appears.
  const auto result = run({"apply", "changes.csv", "--yes", "--journal", "journal.jsonl"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, k_plan_table);
  EXPECT_TRUE(
      result.err.ends_with("  ✅ 318551 Office 365 E3: seats 25 → 20\n"
                           "  ✅ 318551 Office 365 E3: seats at renewal 25 → 18\n"
                           "  ✅ 318551 Office 365 E3: term at renewal P1Y → P1M\n"
                           "  ✅ 43 Power BI Pro: billing at renewal monthly → annual\n"
                           "  4 of 4 change(s) applied\n"))
      << result.err;
  // Three changes to 318551 take two writes: a PUT for the present seats and one POST that carries
  // both renewal fields. The messages still give a line to each change.
  EXPECT_EQ(server.applied(k_e3_path), 1u);
  EXPECT_EQ(server.applied(k_e3_renewal_path), 1u);
  EXPECT_EQ(server.applied("/api/v1/subscriptions/43/next-term-instructions"), 1u);
  // Each write comes after a read of its subscription and before the next
  // one: it was read right before, and read back before anything else.
  const auto requests = server.requests();
  std::vector<std::string> around_writes;
  // Each write is looked at with both its neighbours, so the loop leaves out the first and the
  // last request.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    if (requests[i].method == "GET") continue;
    around_writes.push_back(requests[i - 1].method + " " + requests[i - 1].target + " | " +
                            requests[i].method + " " + requests[i].target + " | " + requests[i + 1].method +
                            " " + requests[i + 1].target);
    // The body holds just the fields the row fills in: RenewBilling is empty for 318551, so no
    // billing member is sent.
    if (requests[i].target == k_e3_renewal_path) {
      EXPECT_EQ(requests[i].body, R"({"quantity":18,"termDuration":"P1M"})");
    }
  }
  EXPECT_EQ(
      around_writes,
      (std::vector<std::string>{
          "GET /api/v1/subscriptions/318551/ | PUT /api/v1/subscriptions/318551/ | GET "
          "/api/v1/subscriptions/318551/",
          "GET /api/v1/subscriptions/318551/ | POST /api/v1/subscriptions/318551/next-term-instructions | "
          "GET /api/v1/subscriptions/318551/",
          "GET /api/v1/subscriptions/43/ | POST /api/v1/subscriptions/43/next-term-instructions | GET "
          "/api/v1/subscriptions/43/"}));
  const std::string journal = dir.read("journal.jsonl");
  // Four changes with two lines apiece, sending and applied. The POST with two fields accounts for
  // four of the eight.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 8) << journal;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
}

TEST_P(ChangesTest, TheJournalIsPrivateAndOneThatCannotBeWrittenStopsTheRun) {
  const auto result = run({"subscriptions", "set-seats", "318551", "20", "--yes"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The run had to create these folders itself. The mask 0777 keeps the permission bits and drops
  // the file type that st_mode also holds.
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(stat((dir.path() / "state/tarvik").c_str(), &folder), 0);
  ASSERT_EQ(stat((dir.path() / "state/tarvik/changes.jsonl").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  // 19 differs from the 20 just set, so there is a change to make. The folders of a journal named
  // by hand are not created, unlike those of the default one, and the failure comes before the
  // write: a change that cannot be recorded is not sent.
  const auto stopped =
      run({"subscriptions", "set-seats", "318551", "19", "--yes", "--journal", "no/such/dir/j"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.ends_with("❌ Cannot open the journal no/such/dir/j: No such file or directory\n"))
      << stopped.err;
  EXPECT_EQ(sent("PUT", k_e3_path), 1u) << "only the first run wrote";
}

// SIGINT or SIGTERM between writes: the write on its way is finished and
// verified, the rest are not started, and the journal says so. In a child
// process, which takes the signal as the program does; it is forked while
// this process runs no other thread (no server of a fixture), and makes its
// own server.
TEST(Interrupted, BetweenWritesTheWriteOnItsWayIsFinishedAndTheRestNotStarted) {
  for (const int jobs : {1, 8}) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE("--jobs " + std::to_string(jobs) + ", signal " + std::to_string(signal_number));
      TempDir dir;
      // Three changes in three writes: seats now, seats at renewal, then the second subscription.
      // The signal arrives with the first, which leaves one unstarted on the same subscription and
      // one on the next.
      dir.write("changes.csv", "SubID,Seats,RenewSeats\n318551,20,18\n318552,12,\n");
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Has to precede the first PUT: under the default action the signal would kill the child,
        // and WIFEXITED would be false in the parent.
        install_signal_handler();
        int code = 0;
        {
          FakeServer inner;
          inner.service().set_organizations({{.id = 7, .name = "Partner Org"}});
          inner.service().set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt}});
          inner.service().set_subscriptions_json(1, {k_e3, k_visio});
          inner.set_before_answer([&](const httplib::Request& request) {
            // Sent while the PUT is waiting for its answer, so the write is on its way when the
            // signal lands. The server runs inside the child, so getpid() is the child's own id.
            if (request.method == "PUT") kill(getpid(), signal_number);
          });
          std::istringstream in;
          std::ostringstream out;
          std::ostringstream err;
          RunContext context{.args = {"tarvik", "--jobs", std::to_string(jobs), "apply", "changes.csv",
                                      "--yes", "--journal", "interrupted.jsonl"},
                             .env = credentials_env(),
                             .cwd = dir.path(),
                             .in = in,
                             .out = out,
                             .err = err,
                             .now = testing::fixed_clock(testing::test_now()),
                             .http = {},
                             .api_base = inner.base_url()};
          const int status = tarvik::run(context);
          // The parent cannot see the child's memory, so the messages travel through a file in
          // dir, which both know because it was made before the fork.
          std::ofstream(dir.path() / "child.err") << err.str();
          // Packs the findings into the exit status, as a failed expectation in the child would
          // not reach the parent. Status 1 gives 10, plus 1 for the signal held, 2 for the first
          // write made and 4 for the last one not made: 17. Each lost bit names its part; 13 would
          // mean that the last write went out.
          code = status * 10 + (deferred_signal() == signal_number ? 1 : 0) +
                 (inner.applied(k_e3_path) == 1 ? 2 : 0) +
                 (inner.applied("/api/v1/subscriptions/318552/") == 0 ? 4 : 0);
          inner.set_before_answer({});
        }
        // _exit leaves at once, without the destructors of objects made before the fork, dir among
        // them, and keeps the child from running the remaining tests. The child's own server went
        // with the block above.
        _exit(code);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 17) << "exit 1, the signal held, the first write made, the last not";
      const std::string err = dir.read("child.err");
      EXPECT_TRUE(err.ends_with(
          "  ✅ 318551 Office 365 E3: seats 25 → 20\n"
          "  ❌ 318551 Office 365 E3: seats at renewal 25 → 18: not started: the run was interrupted\n"
          "  ❌ 318552 Visio Plan 2: seats 10 → 12: not started: the run was interrupted\n"
          "❌ 1 of 3 change(s) applied; interrupted, the rest not started\n"))
          << err;
      const std::string journal = dir.read("interrupted.jsonl");
      EXPECT_NE(journal.find(R"("field":"seats","from":"25","to":"20","result":"applied")"),
                std::string::npos)
          << journal;
      EXPECT_NE(journal.find(R"("field":"renew_seats","from":"25","to":"18","result":"not started")"),
                std::string::npos)
          << journal;
    }
  }
}

// A write that is to go again after a 500 is not sent again once the run
// was interrupted: sending it again would start a new write.
TEST(Interrupted, AWriteIsNotSentAgainAfterTheSignal) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_signal_handler();
    int code = 0;
    {
      FakeServer inner;
      inner.service().set_organizations({{.id = 7, .name = "Partner Org"}});
      inner.service().set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt}});
      inner.service().set_subscriptions_json(1, {k_e3});
      // The fault leaves the change unmade, which with three retries allowed would lead to a
      // second PUT. The signal alone is what prevents it.
      inner.set_write_fault(k_e3_path, {.kind = WriteFault::Kind::FailBefore, .times = 0});
      inner.set_before_answer([&](const httplib::Request& request) {
        // The signal comes before the 500 is answered, so the run already holds it when it decides
        // about sending again.
        if (request.method == "PUT") kill(getpid(), SIGTERM);
      });
      std::istringstream in;
      std::ostringstream out;
      std::ostringstream err;
      RunContext context{.args = {"tarvik", "--retries", "3", "subscriptions", "set-seats", "318551", "20",
                                  "--yes", "--journal", "j.jsonl"},
                         .env = credentials_env(),
                         .cwd = dir.path(),
                         .in = in,
                         .out = out,
                         .err = err,
                         .now = testing::fixed_clock(testing::test_now()),
                         .http = {},
                         .api_base = inner.base_url()};
      const int status = tarvik::run(context);
      std::ofstream(dir.path() / "child.err") << err.str();
      std::size_t puts = 0;
      for (const auto& request : inner.requests()) puts += request.method == "PUT";
      // Status 1 gives 10, plus 1 for exactly one PUT and 2 for the signal held: 13. A repeated
      // PUT would give 12.
      code = status * 10 + (puts == 1 ? 1 : 0) + (deferred_signal() == SIGTERM ? 2 : 0);
      inner.set_before_answer({});
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 13) << "exit 1, one PUT, the signal held";
  const std::string err = dir.read("child.err");
  // The message gives both halves: the change was found not applied, and the interruption is why
  // the retries were not used.
  EXPECT_TRUE(
      err.ends_with("  ❌ 318551 Office 365 E3: seats 25 → 20: HTTP 500 Internal Server Error — "
                    "{\"Message\":\"An error has occurred.\"}; not applied, and not sent again: the run "
                    "was interrupted\n❌ 0 of 1 change(s) applied\n"))
      << err;
}

TEST(SubscriptionDocument, WithQuantityChangesTheSeatsAndNothingElse) {
  // The count is replaced where it stands and the rest is kept: blanks, a tab, a line break, the
  // nested Product, and Quantity where it is a value. The name is found in lower case too, and
  // null is replaced like a number. Without a count at the top level, or without an object, the
  // result is an error text.
  const struct Case {
    std::string document;
    std::string expected;  // or the error
  } cases[] = {
      {R"({"Id":1,"Quantity":25,"Product":{"Quantity":3}})",
       R"({"Id":1,"Quantity":7,"Product":{"Quantity":3}})"},
      {"{ \"Product\" : {\"Quantity\":3},\n  \"Quantity\" :\t25 ,\"X\":\"Quantity\"}",
       "{ \"Product\" : {\"Quantity\":3},\n  \"Quantity\" :\t7 ,\"X\":\"Quantity\"}"},
      {R"({"quantity":null,"Id":1})", R"({"quantity":7,"Id":1})"},
      {R"({"Id":1,"Seats":25})", "The subscription has no seat count (Quantity) to change"},
      {R"([1,25])", "The subscription is no JSON object"},
  };
  for (const Case& c : cases) {
    // Value and error are both strings, so one column of the cases serves for either.
    const auto changed = with_quantity(c.document, 7);
    EXPECT_EQ(changed ? *changed : changed.error(), c.expected);
  }
}

TEST(SubscriptionDocument, RefusalReasonOfAnAnswer) {
  // IsSuccessful decides where it is present: true means no refusal even beside a code, false
  // means one even with no reason given. Without it an error code is enough. A subscription, or
  // text that is not JSON, yields nothing, so an ordinary answer is not taken for a refusal.
  const struct Case {
    std::string body;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"IsSuccessful":true,"ErrorReasonCode":"X","ErrorDescription":"Y"})", std::nullopt},
      {R"({"IsSuccessful":false,"ErrorReasonCode":"X","ErrorDescription":"Y"})", "X: Y"},
      {R"({"IsSuccessful":false,"ErrorReasonCode":null,"ErrorDescription":"Only this"})", "Only this"},
      {R"({"IsSuccessful":false})", "the API did not say why"},
      {R"({"ErrorReasonCode":"Code"})", "Code"},
      {R"({"Id":5,"Quantity":3})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_reason(c.body), c.reason) << c.body;
}

}  // namespace
}  // namespace tarvik
