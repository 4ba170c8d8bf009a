#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "ods_check.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

Subscription subscription(std::uint64_t id, std::string name, std::int64_t seats, std::string end) {
  Subscription s;
  s.id = id;
  s.name = std::move(name);
  s.quantity = seats;
  s.status = 1;
  s.billing_cycle = 1;
  s.end_date = std::move(end);
  s.auto_renew_enabled = false;
  return s;
}

constexpr std::uint64_t k_norge = 54120;
constexpr std::uint64_t k_sverige = 54121;
constexpr std::uint64_t k_danmark = 54122;

// An account with two organizations (three with `third`), each with
// customers of its own, against the fake API.
class EveryOrganization : public ::testing::Test {
 protected:
  void SetUp() override { serve(false); }

  void serve(bool third) {
    std::vector<Organization> organizations = {{.id = k_norge, .name = "Nordlys IT Partner Norge AS"},
                                               {.id = k_sverige, .name = "Nordlys IT Partner Sverige AB"}};
    if (third) organizations.push_back({.id = k_danmark, .name = std::nullopt});
    auto& service = server.service();
    service.set_organizations(organizations);
    service.set_organization_customers(k_norge,
                                       {{.id = 101, .name = "Fjord AS", .domain = "fjord.no"},
                                        {.id = 102, .name = "Bergen Bryggeri", .domain = "bryggeri.no"}});
    service.set_organization_customers(k_sverige,
                                       {{.id = 201, .name = "Malmö Mekanik", .domain = "mekanik.se"}});
    service.set_organization_customers(k_danmark,
                                       {{.id = 301, .name = "Aarhus Arkitekter", .domain = "ark.dk"}});
    service.set_subscriptions(101, {subscription(1001, "Microsoft 365 E3", 25, "2025-06-20T00:00:00Z"),
                                    subscription(1002, "Teams Essentials", 3, "2025-12-31T00:00:00Z")});
    service.set_subscriptions(102, {});
    service.set_subscriptions(201, {subscription(2001, "Exchange Online", 7, "2025-06-10T00:00:00Z")});
    service.set_subscriptions(301, {subscription(3001, "Visio Plan 2", 2, "2025-06-15T00:00:00Z")});
  }

  testing::RunResult run(std::vector<std::string> args, std::string jobs = "1") {
    args.insert(args.begin(), {"--jobs", jobs});
    return run_tarvik(Invocation{
        .args = std::move(args), .env = credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
  TempDir dir;
};

constexpr auto k_norge_line = "  Organization: Nordlys IT Partner Norge AS (54120)\n";
constexpr auto k_sverige_line = "  Organization: Nordlys IT Partner Sverige AB (54121)\n";
constexpr auto k_danmark_line = "  Organization: (unnamed) (54122)\n";

// The organization lines of the organization stage, after sign-in.
std::string stage_lines(bool third) {
  return std::string("  ✅ Connected to Cloud-iQ API\n") + k_norge_line + k_sverige_line +
         (third ? k_danmark_line : "");
}

constexpr auto k_licenses_csv =
    "OrganizationID,Organization,Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,"
    "AutoRenew\n"
    "54120,Nordlys IT Partner Norge AS,Fjord AS,101,fjord.no,1001,Microsoft 365 E3,25,active,false,monthly,"
    "2025-06-20,false\n"
    "54120,Nordlys IT Partner Norge AS,Fjord AS,101,fjord.no,1002,Teams Essentials,3,active,false,monthly,"
    "2025-12-31,false\n"
    "54121,Nordlys IT Partner Sverige AB,Malmö Mekanik,201,mekanik.se,2001,Exchange Online,7,active,false,"
    "monthly,2025-06-10,false\n";
constexpr auto k_danmark_licenses_csv =
    "54122,,Aarhus Arkitekter,301,ark.dk,3001,Visio Plan 2,2,active,false,monthly,2025-06-15,false\n";

TEST_F(EveryOrganization, LicenseExportCoversEveryOrganizationInEveryFormat) {
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    serve(false);
    auto csv = run({"--org", "all", "export", "licenses"}, jobs);
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, k_licenses_csv);
    EXPECT_NE(csv.err.find(stage_lines(false) + "  Exporting compact license overview...\n"
                                                "  Collected 3 license(s) from 3 customer(s)\n"),
              std::string::npos)
        << csv.err;
    EXPECT_EQ(csv.err.find("Multiple organizations found"), std::string::npos);
    EXPECT_EQ(csv.err.find("Using first one"), std::string::npos);

    serve(true);
    csv = run({"--org", "all", "export", "licenses"}, jobs);
    EXPECT_EQ(csv.out, std::string(k_licenses_csv) + k_danmark_licenses_csv);
    EXPECT_NE(csv.err.find(stage_lines(true)), std::string::npos) << csv.err;

    const auto full = run({"--org", "all", "export", "licenses", "--full"}, jobs);
    EXPECT_TRUE(
        full.out.starts_with("OrganizationID,Organization,Customer,CustomerID,Domain,SubID,Product,"
                             "PartNumber,"))
        << full.out;
    EXPECT_NE(full.out.find("\n54122,,Aarhus Arkitekter,301,ark.dk,3001,Visio Plan 2,,2,"),
              std::string::npos);

    const auto json = run({"--org", "all", "--format", "json", "export", "licenses"}, jobs);
    EXPECT_EQ(json.status, 0);
    const auto document = nlohmann::json::parse(json.out);
    ASSERT_EQ(document.size(), 4U);
    EXPECT_EQ(document[2]["organization"], "Nordlys IT Partner Sverige AB");
    EXPECT_EQ(document[2]["organization_id"], k_sverige);
    EXPECT_EQ(document[3]["organization"], "");
    // The members stay in key order: "organization" follows "is_trial".
    EXPECT_LT(json.out.find("\"is_trial\""), json.out.find("\"organization\""));
    EXPECT_LT(json.out.find("\"organization_id\""), json.out.find("\"product\""));

    const auto ods = run({"--org", "all", "--out", "l.ods", "export", "licenses"}, jobs);
    EXPECT_EQ(ods.status, 0) << ods.err;
    const std::string sheet = testing::read_back_ods(dir.path() / "l.ods");
    EXPECT_NE(sheet.find("[[\"string\", \"OrganizationID\"], [\"string\", \"Organization\"], "
                         "[\"string\", \"Customer\"], [\"string\", \"CustID\"]"),
              std::string::npos)
        << sheet;
    EXPECT_NE(sheet.find("[[\"float\", \"54121\"], [\"string\", \"Nordlys IT Partner Sverige AB\"], "
                         "[\"string\", \"Malmö Mekanik\"]"),
              std::string::npos)
        << sheet;
  }
}

TEST_F(EveryOrganization, WithoutAllTheExportHasNoOrganizationColumns) {
  const auto one = run({"--org", "54121", "export", "licenses"});
  EXPECT_EQ(one.out,
            "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n"
            "Malmö Mekanik,201,mekanik.se,2001,Exchange Online,7,active,false,monthly,2025-06-10,false\n");
  const auto first = run({"export", "licenses"});
  EXPECT_NE(first.err.find("  Using first one. Override with --org <id>\n"), std::string::npos);
  EXPECT_TRUE(first.out.starts_with("Customer,CustomerID,"));
}

TEST_F(EveryOrganization, AnOrganizationThatCannotBeReadIsAnIncompleteReportNamingIt) {
  serve(true);
  server.set_reply("/api/v1/customertenants/?OrganizationId=54121&Page=1&PageSize=100",
                   {.status = 500, .body = "down"});
  for (const std::string jobs : {"1", "8"}) {
    const auto result = run({"--org", "all", "--out", "l.csv", "export", "licenses"}, jobs);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(dir.read("l.csv"),
              std::string(k_licenses_csv).substr(0, std::string(k_licenses_csv).find("54121,")) +
                  k_danmark_licenses_csv);
    EXPECT_NE(result.err.find("  ⚠ Skipped organization Nordlys IT Partner Sverige AB (54121): HTTP 500 "
                              "Internal Server Error — down\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with("❌ Incomplete report: 1 organization(s) could not be read\n"))
        << result.err;
  }
  // Skipped customers and organizations add up.
  server.set_reply("/api/v1/subscriptions/?OrganizationId=54120&Page=1&PageSize=100&CustomerTenantId=101",
                   {.status = 500, .body = "down"});
  const auto both = run({"--org", "all", "export", "licenses"});
  EXPECT_EQ(both.status, 1);
  EXPECT_TRUE(
      both.err.ends_with("❌ Incomplete report: 1 organization(s) and 1 customer(s) could not be read\n"))
      << both.err;
  // Not one organization read is no report.
  server.set_reply("/api/v1/customertenants/", {.status = 500, .body = "down"});
  const auto none = run({"--org", "all", "--out", "n.csv", "export", "licenses"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with(
      "❌ No organization could be read; the last error: HTTP 500 Internal Server Error — down\n"))
      << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "n.csv"));
}

TEST_F(EveryOrganization, AnApiThatStopsAnsweringMidOrganizationEndsTheRun) {
  server.service().set_organization_customers(k_norge,
                                              {{.id = 101, .name = "Fjord AS", .domain = "fjord.no"},
                                               {.id = 102, .name = "Bergen Bryggeri", .domain = "b.no"},
                                               {.id = 103, .name = "Tromsø Tre", .domain = "t.no"},
                                               {.id = 104, .name = "Oslo Olje", .domain = "o.no"}});
  // Rows of the first customer are written before the others go unanswered.
  server.die_after("/api/v1/subscriptions/", 1, {.reset = true});
  const auto result = run({"--org", "all", "--out", "l.csv", "export", "licenses"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("❌ Cloud-iQ stopped answering: "), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Skipped organization"), std::string::npos) << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "l.csv"));
}

TEST_F(EveryOrganization, DiffComparesTheOrganizationColumnsWhenBothFilesHaveThem) {
  ASSERT_EQ(run({"--org", "all", "--out", "a.csv", "export", "licenses"}).status, 0);
  server.service().set_organizations({{.id = k_norge, .name = "Nordlys Norge AS"},
                                      {.id = k_sverige, .name = "Nordlys IT Partner Sverige AB"}});
  ASSERT_EQ(run({"--org", "all", "--format", "json", "--out", "b.json", "export", "licenses"}).status, 0);
  ASSERT_EQ(run({"--org", "54120", "--out", "c.csv", "export", "licenses"}).status, 0);

  const auto renamed = run({"diff", "a.csv", "b.json"});
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(renamed.out,
            "  Fjord AS · 101\n"
            "    ~ 1001  Microsoft 365 E3\n"
            "        organization Nordlys IT Partner Norge AS → Nordlys Norge AS\n"
            "    ~ 1002  Teams Essentials\n"
            "        organization Nordlys IT Partner Norge AS → Nordlys Norge AS\n"
            "\n"
            "  0 added, 0 removed, 2 changed; seats 35 → 35\n");
  // Against an export of one organization only the shared columns count.
  const auto narrower = run({"diff", "b.json", "c.csv"});
  EXPECT_EQ(narrower.out,
            "  Malmö Mekanik · 201\n"
            "    - 2001  Exchange Online\n"
            "\n"
            "  0 added, 1 removed, 0 changed; seats 35 → 28\n");
}

TEST_F(EveryOrganization, EveryReportOverCustomersCoversEveryOrganization) {
  serve(true);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"customers", "list"},
       "\n  Organization: Nordlys IT Partner Norge AS (54120)\n\n"
       "  ID        Name                                 Domain\n"
       "  ──────    ───────────                          ──────\n"
       "  101       Fjord AS                             fjord.no\n"
       "  102       Bergen Bryggeri                      bryggeri.no\n"
       "\n  2 customer(s)\n"
       "\n  Organization: Nordlys IT Partner Sverige AB (54121)\n\n"
       "  ID        Name                                 Domain\n"
       "  ──────    ───────────                          ──────\n"
       "  201       Malmö Mekanik                        mekanik.se\n"
       "\n  1 customer(s)\n"
       "\n  Organization: (unnamed) (54122)\n\n"
       "  ID        Name                                 Domain\n"
       "  ──────    ───────────                          ──────\n"
       "  301       Aarhus Arkitekter                    ark.dk\n"
       "\n  1 customer(s)\n"
       "\n  All organizations: 4 customer(s)\n"},
      {{"--format", "csv", "customers", "search", "a"},
       "OrganizationID,Organization,ID,Name,Domain\n"
       "54120,Nordlys IT Partner Norge AS,101,Fjord AS,fjord.no\n"
       "54121,Nordlys IT Partner Sverige AB,201,Malmö Mekanik,mekanik.se\n"
       "54122,,301,Aarhus Arkitekter,ark.dk\n"},
      {{"--format", "json", "customers", "search", "ark"},
       "[\n"
       "  {\n"
       "    \"domain\": \"ark.dk\",\n"
       "    \"id\": 301,\n"
       "    \"name\": \"Aarhus Arkitekter\",\n"
       "    \"organization\": null,\n"
       "    \"organization_id\": 54122\n"
       "  }\n"
       "]\n"},
      // One table sorted across the organizations, then each one's count.
      {{"subscriptions", "expiring"},
       "\n  Subscriptions expiring within 30 days:\n\n"
       "  Org                        Customer                   Product                              Seats   "
       "Status      Expires\n"
       "  ───                        ────────                   ───────                              ─────   "
       "──────      ───────\n"
       "  Nordlys IT Partner Sveri…  Malmö Mekanik              Exchange Online                      7       "
       "active      ⚠ 2025-06-10\n"
       "  (unnamed) 54122            Aarhus Arkitekter          Visio Plan 2                         2       "
       "active      ⚠ 2025-06-15\n"
       "  Nordlys IT Partner Norge…  Fjord AS                   Microsoft 365 E3                     25      "
       "active      ⚠ 2025-06-20\n"
       "\n"
       "  Organization: Nordlys IT Partner Norge AS (54120): 1 subscription(s)\n"
       "  Organization: Nordlys IT Partner Sverige AB (54121): 1 subscription(s)\n"
       "  Organization: (unnamed) (54122): 1 subscription(s)\n"
       "  ⚠ 3 subscription(s) expiring within 30 days\n"},
      {{"--format", "csv", "subscriptions", "expiring"},
       "OrganizationID,Organization,Customer,SubscriptionId,Product,Seats,Status,EndDate\n"
       "54121,Nordlys IT Partner Sverige AB,Malmö Mekanik,2001,Exchange Online,7,active,2025-06-10\n"
       "54122,,Aarhus Arkitekter,3001,Visio Plan 2,2,active,2025-06-15\n"
       "54120,Nordlys IT Partner Norge AS,Fjord AS,1001,Microsoft 365 E3,25,active,2025-06-20\n"},
      {{"tree"},
       "\n  Organization: Nordlys IT Partner Norge AS (54120)\n"
       "  ├── Fjord AS — fjord.no\n"
       "  │     ├── Microsoft 365 E3                              25 seats      active    2025-06-20 ⚠\n"
       "  │     └── Teams Essentials                              3 seats       active    2025-12-31\n"
       "  └── Bergen Bryggeri — bryggeri.no\n"
       "        (no subscriptions)\n"
       "\n  ────────────────────────────────────────────────────\n"
       "  2 customers · 2 subscriptions · 28 total seats\n"
       "  ⚠ 1 subscription(s) expiring within 30 days\n"
       "\n  Organization: Nordlys IT Partner Sverige AB (54121)\n"
       "  └── Malmö Mekanik — mekanik.se\n"
       "        └── Exchange Online                               7 seats       active    2025-06-10 ⚠\n"
       "\n  ────────────────────────────────────────────────────\n"
       "  1 customers · 1 subscriptions · 7 total seats\n"
       "  ⚠ 1 subscription(s) expiring within 30 days\n"
       "\n  Organization: (unnamed) (54122)\n"
       "  └── Aarhus Arkitekter — ark.dk\n"
       "        └── Visio Plan 2                                  2 seats       active    2025-06-15 ⚠\n"
       "\n  ────────────────────────────────────────────────────\n"
       "  1 customers · 1 subscriptions · 2 total seats\n"
       "  ⚠ 1 subscription(s) expiring within 30 days\n"
       "\n  ────────────────────────────────────────────────────\n"
       "  All organizations: 4 customers · 4 subscriptions · 37 total seats\n"
       "  ⚠ 3 subscription(s) expiring within 30 days\n"},
      {{"--format", "csv", "tree"},
       "OrganizationID,Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
       "54120,Nordlys IT Partner Norge AS,101,Fjord AS,fjord.no,1001,Microsoft 365 E3,25,active,2025-06-20\n"
       "54120,Nordlys IT Partner Norge AS,101,Fjord AS,fjord.no,1002,Teams Essentials,3,active,2025-12-31\n"
       "54120,Nordlys IT Partner Norge AS,102,Bergen Bryggeri,bryggeri.no,,,,,\n"
       "54121,Nordlys IT Partner Sverige AB,201,Malmö Mekanik,mekanik.se,2001,Exchange Online,7,active,"
       "2025-06-10\n"
       "54122,Org 54122,301,Aarhus Arkitekter,ark.dk,3001,Visio Plan 2,2,active,2025-06-15\n"},
  };
  for (const std::string jobs : {"1", "8"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"--org", "all"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(::testing::PrintToString(args) + " --jobs " + jobs);
      const auto result = run(args, jobs);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, c.out);
      EXPECT_NE(result.err.find(stage_lines(true)), std::string::npos) << result.err;
    }
  }
}

TEST_F(EveryOrganization, JsonAndSheetsCarryTheOrganization) {
  const auto tree = nlohmann::json::parse(run({"--org", "all", "--format", "json", "tree"}, "8").out);
  ASSERT_TRUE(tree.is_array());
  ASSERT_EQ(tree.size(), 2U);
  EXPECT_EQ(tree[1]["organization"], "Nordlys IT Partner Sverige AB");
  EXPECT_EQ(tree[1]["organization_id"], k_sverige);
  EXPECT_EQ(tree[1]["customers"][0]["subscriptions"][0]["id"], 2001);

  const auto expiring = nlohmann::json::parse(
      run({"--org", "all", "--format", "json", "subscriptions", "expiring", "--full"}).out);
  ASSERT_EQ(expiring.size(), 2U);
  EXPECT_EQ(expiring[0]["organization_id"], k_sverige);
  EXPECT_EQ(expiring[1]["organization"], "Nordlys IT Partner Norge AS");
  EXPECT_EQ(expiring[1]["customer_id"], 101);

  const auto sheet = run({"--org", "all", "--out", "e.ods", "subscriptions", "expiring"});
  EXPECT_EQ(sheet.status, 0) << sheet.err;
  const std::string cells = testing::read_back_ods(dir.path() / "e.ods");
  EXPECT_NE(cells.find("[[\"string\", \"OrganizationID\"], [\"string\", \"Organization\"], [\"string\", "
                       "\"Customer\"]"),
            std::string::npos)
      << cells;
  EXPECT_NE(cells.find("[[\"float\", \"54121\"], [\"string\", \"Nordlys IT Partner Sverige AB\"]"),
            std::string::npos)
      << cells;
}

TEST_F(EveryOrganization, OneOrganizationHasNoTotalLine) {
  server.service().set_organizations({{.id = k_sverige, .name = "Nordlys IT Partner Sverige AB"}});
  const auto result = run({"--org", "all", "customers", "list"});
  EXPECT_EQ(result.out,
            "\n  Organization: Nordlys IT Partner Sverige AB (54121)\n\n"
            "  ID        Name                                 Domain\n"
            "  ──────    ───────────                          ──────\n"
            "  201       Malmö Mekanik                        mekanik.se\n"
            "\n  1 customer(s)\n");
  // Its failure is the run's.
  server.set_reply("/api/v1/customertenants/", {.status = 500, .body = "down"});
  const auto failed = run({"--org", "all", "customers", "list"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.ends_with("❌ HTTP 500 Internal Server Error — down\n")) << failed.err;
}

// Under --org all the cancellable table names each row's organization; a
// customer without a name shows its id, and the deadlines are in UTC.
TEST_F(EveryOrganization, CancellableTableNamesTheOrganization) {
  serve(true);
  auto& service = server.service();
  service.set_organization_customers(k_danmark,
                                     {{.id = 301, .name = "Aarhus Arkitekter", .domain = "ark.dk"},
                                      {.id = 318551, .name = std::nullopt, .domain = std::nullopt}});
  auto e3 = subscription(1001, "Microsoft 365 E3", 25, "2025-06-20T00:00:00Z");
  e3.cancellation_allowed_until = "2025-06-01T18:00:00Z";
  auto exchange = subscription(2001, "Exchange Online", 7, "2025-06-10T00:00:00Z");
  exchange.cancellation_allowed_until = "2025-06-01T14:00:00+01:00";
  auto visio = subscription(3181, "Visio Plan 2", 2, "2025-06-15T00:00:00Z");
  visio.cancellation_allowed_until = "2025-06-02t09:30z";
  service.set_subscriptions(101, {e3});
  service.set_subscriptions(201, {exchange});
  service.set_subscriptions(318551, {visio});
  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const auto result = run({"--org", "all", "subscriptions", "cancellable"}, jobs);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "\n  Cancellation windows closing within 72 hours:\n\n"
              "  Org                        Customer                   Product                              "
              "Seats   AutoRenew  CancelBy (UTC)    Left\n"
              "  ───                        ────────                   ───────                              "
              "─────   ─────────  ──────────────    ────\n"
              "  Nordlys IT Partner Sveri…  Malmö Mekanik              Exchange Online                      "
              "7       no         2025-06-01 13:00  1 h\n"
              "  Nordlys IT Partner Norge…  Fjord AS                   Microsoft 365 E3                     "
              "25      no         2025-06-01 18:00  6 h\n"
              "  (unnamed) 54122            (no name) 318551           Visio Plan 2                         "
              "2       no         2025-06-02 09:30  21 h\n"
              "\n"
              "  Organization: Nordlys IT Partner Norge AS (54120): 1 subscription(s)\n"
              "  Organization: Nordlys IT Partner Sverige AB (54121): 1 subscription(s)\n"
              "  Organization: (unnamed) (54122): 1 subscription(s)\n"
              "  3 subscription(s) can still be cancelled; the first window closes in 1 h\n");
  }
}

TEST_F(EveryOrganization, ASkippedOrganizationLeavesTheOthersAndOutranksAnAlert) {
  server.set_reply("/api/v1/customertenants/?OrganizationId=54120&Page=1&PageSize=100",
                   {.status = 503, .body = "busy"});
  for (const std::string jobs : {"1", "8"}) {
    const auto result = run({"--org", "all", "subscriptions", "expiring", "--exit-status"}, jobs);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "\n  Subscriptions expiring within 30 days:\n\n"
              "  Org                        Customer                   Product                              "
              "Seats   "
              "Status      Expires\n"
              "  ───                        ────────                   ───────                              "
              "─────   "
              "──────      ───────\n"
              "  Nordlys IT Partner Sveri…  Malmö Mekanik              Exchange Online                      "
              "7       "
              "active      ⚠ 2025-06-10\n"
              "\n"
              "  Organization: Nordlys IT Partner Sverige AB (54121): 1 subscription(s)\n"
              "  ⚠ 1 subscription(s) expiring within 30 days\n");
    EXPECT_NE(
        result.err.find("  ⚠ Skipped organization Nordlys IT Partner Norge AS (54120): HTTP 503 Service "
                        "Unavailable — busy\n"),
        std::string::npos)
        << result.err;
    EXPECT_TRUE(result.err.ends_with("❌ Incomplete report: 1 organization(s) could not be read\n"));
  }
  // The tree's total counts the organizations that were read.
  const auto tree = run({"--org", "all", "tree"});
  EXPECT_EQ(tree.status, 1);
  EXPECT_TRUE(
      tree.out.ends_with("  All organizations: 1 customers · 1 subscriptions · 7 total seats\n"
                         "  ⚠ 1 subscription(s) expiring within 30 days\n"))
      << tree.out;
}

TEST_F(EveryOrganization, OneCustomerIsFoundInWhicheverOrganizationHoldsIt) {
  for (const std::string jobs : {"1", "8"}) {
    const auto list =
        run({"--org", "all", "--format", "csv", "subscriptions", "list", "--customer", "201"}, jobs);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "OrganizationID,Organization,SubscriptionId,Product,Quantity,Status,IsTrial,Billing,EndDate\n"
              "54121,Nordlys IT Partner Sverige AB,2001,Exchange Online,7,active,no,monthly,2025-06-10\n");
    EXPECT_NE(list.err.find("  Fetching subscriptions for customer 201...\n"
                            "  Organization: Nordlys IT Partner Sverige AB (54121)\n"),
              std::string::npos)
        << list.err;
  }
  const auto json = nlohmann::json::parse(
      run({"--org", "all", "--format", "json", "subscriptions", "list", "--customer", "201"}).out);
  EXPECT_EQ(json[0]["organization_id"], k_sverige);
  EXPECT_EQ(json[0]["id"], 2001);
  EXPECT_EQ(run({"--org", "54121", "--format", "csv", "subscriptions", "list", "--customer", "201"}).out,
            "SubscriptionId,Product,Quantity,Status,IsTrial,Billing,EndDate\n"
            "2001,Exchange Online,7,active,no,monthly,2025-06-10\n");
  const auto show = run({"--org", "all", "customers", "show", "201"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("  Exchange Online "), std::string::npos) << show.out;

  const auto missing = run({"--org", "all", "customers", "show", "999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.ends_with("❌ Customer 999 is in none of the account's organizations\n"))
      << missing.err;
  EXPECT_EQ(missing.out, "");
}

TEST_F(EveryOrganization, UsageOfAll) {
  // The command on the account alone ignores it.
  const auto listed = run({"--org", "all", "organizations", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, run({"organizations", "list"}).out);
  EXPECT_EQ(listed.err.find("  Organization: "), std::string::npos) << listed.err;

  const auto typo = run({"--org", "every", "customers", "list"});
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("every"), std::string::npos) << typo.err;

  const auto help = run({"--help"});
  EXPECT_NE(help.out.find("or all: every organization of the account"), std::string::npos) << help.out;
}

TEST_F(EveryOrganization, CostsNoMoreThanTheSingleRunsAndOneListing) {
  const auto gets = [this](std::vector<std::string> args) {
    const std::size_t before = server.requests().size();
    EXPECT_EQ(run(std::move(args), "8").status, 0);
    const auto requests = server.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                      [](const auto& request) { return request.method == "GET"; }));
  };
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"export", "licenses"}, {"tree"}, {"subscriptions", "expiring"}}) {
    SCOPED_TRACE(::testing::PrintToString(command));
    const auto with = [&](std::string org) {
      std::vector<std::string> args = {"--org", std::move(org)};
      args.insert(args.end(), command.begin(), command.end());
      return gets(args);
    };
    EXPECT_LE(with("all"), with("54120") + with("54121") + 1);
  }
}

}  // namespace
}  // namespace tarvik
