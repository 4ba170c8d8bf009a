/*
 * Tests the Azure usage report, first its month handling through direct calls and then the usage
 * command by running the program against a fake server. The fixture gives organization 7 a set of
 * costs, run starts the program with the given arguments, and the tests check exit status, both
 * output streams and the addresses that were requested. They cover the three formats, paging,
 * malformed answers, months refused before any request, and totals over several organizations.
 */
#include "report/usage.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// The subscription id is made from the first four characters of the name, so "Azure plan" gives
// "0000-Azur". The name is copied and not moved, because the initializers run in order and the id
// still reads it afterwards.
UsageCost item(std::optional<std::uint64_t> account, std::optional<std::string> account_name,
               std::string subscription, std::optional<double> amount,
               std::optional<std::string> currency = "EUR", std::string supplier = "Microsoft") {
  return UsageCost{.supplier = std::move(supplier),
                   .account_id = account,
                   .account_name = std::move(account_name),
                   .subscription_name = subscription,
                   .subscription_id = "0000-" + subscription.substr(0, 4),
                   .amount = amount,
                   .currency_code = std::move(currency)};
}

TEST(UsageMonths, ParsedRefusedAndDefault) {
  const auto now = testing::test_now();  // 2025-06-01 12:00 UTC
  EXPECT_EQ(last_month(now), (UsageMonth{2025, 5}));
  // January has to go back to December of the year before, and the 31st must not disturb the
  // result.
  EXPECT_EQ(last_month(std::chrono::sys_days{std::chrono::year{2026} / 1 / 31}), (UsageMonth{2025, 12}));
  struct Case {
    std::string text;
    // The end of the expected message, after the part that all refusals share; empty when the
    // month is accepted.
    std::optional<std::string> refused;
  };
  // The current month, 2025-06, is accepted although it is not over, and 2025-07 is the first one
  // refused as future. "+025-05" has the right length and its hyphen in the right place, so it is
  // caught only if each of the other characters must be a digit.
  const Case cases[] = {
      {"2025-05", std::nullopt},
      {"2025-06", std::nullopt},
      {"1999-01", std::nullopt},
      {"2025-07", ": the month lies in the future"},
      {"2026-01", ": the month lies in the future"},
      {"2025-13", ": not a month as YYYY-MM, such as 2026-12"},
      {"2025-00", ": not a month as YYYY-MM, such as 2026-12"},
      {"2025-5", ": not a month as YYYY-MM, such as 2026-12"},
      {"2025/05", ": not a month as YYYY-MM, such as 2026-12"},
      {"May 2025", ": not a month as YYYY-MM, such as 2026-12"},
      {"", ": not a month as YYYY-MM, such as 2026-12"},
      {"+025-05", ": not a month as YYYY-MM, such as 2026-12"},
  };
  for (const Case& c : cases) {
    const auto refused = month_refused(c.text, now);
    EXPECT_EQ(refused,
              c.refused ? std::optional("invalid value '" + c.text + "' for '--month <MONTH>'" + *c.refused)
                        : std::nullopt)
        << c.text;
  }
}

class UsageCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    // The costs are given out of order, and the reports must sort them by account name, a missing
    // name first, and within an account by falling amount, with the unusable 1e12 last. The
    // amounts 99.999 and 1234.5678 test rounding to two decimals, and the USD entry tests that
    // currencies are kept apart.
    service.set_usage_costs(
        7,
        {item(2, "Fabrikam, Inc.", "Azure plan", 99.999), item(1, "Contoso", "Dev/Test", 12.0),
         item(1, "Contoso", "Marketplace", 5.0, "USD", "Crayon"), item(1, "Contoso", "Azure plan", 1234.5678),
         item(3, std::nullopt, "Sandbox", std::nullopt, std::nullopt, ""),
         item(2, "Fabrikam, Inc.", "Broken", 1e12), item(2, "Fabrikam, Inc.", "Credit", -20.0)});
  }

  // Each call is a complete run of the program, with the fake server as its API and the temporary
  // directory as its working directory.
  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(Invocation{
        .args = std::move(args), .env = credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
  }

  // Keeps just the usage requests, in the order they arrived, so that requests for other things,
  // such as the organization list, do not disturb the comparison.
  std::vector<std::string> usage_targets() const {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
      if (request.target.starts_with("/api/v1/usagecost/")) targets.push_back(request.target);
    }
    return targets;
  }

  testing::FakeServer server;
  TempDir dir;
};

// The cost named here is still listed in every format; it is missing from the account and overall
// sums alone.
constexpr auto k_warning =
    "  ⚠ The usage of Broken of account Fabrikam, Inc. (2) has the amount 1e+12; it is left out of the "
    "totals\n";

TEST_F(UsageCommand, EveryFormOfLastMonth) {
  // Without --month the command takes the month before the current one, here May 2025, and asks
  // for its first through its last day.
  const auto table = run({"usage"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(usage_targets(),
            std::vector<std::string>{"/api/v1/usagecost/organization/7/?from=2025-05-01&to=2025-05-31"});
  // Each currency has its own sum. For EUR, Contoso has 1234.5678 + 12 = 1246.57 and Fabrikam
  // 99.999 - 20 = 80.00, together 1326.57. Account 3 has no amount, so it gets a row but no sum
  // line.
  EXPECT_EQ(table.out,
            "\n"
            "  Azure usage in 2025-05:\n"
            "\n"
            "  Account                    AccountID   Subscription                    Supplier            "
            "Amount  Currency\n"
            "  ───────                    ─────────   ────────────                    ────────            "
            "──────  ────────\n"
            "  (unknown)                  3           Sandbox                                                "
            "  —  —\n"
            "  Contoso                    1           Azure plan                      Microsoft          "
            "1234.57  EUR\n"
            "  Contoso                    1           Dev/Test                        Microsoft            "
            "12.00  EUR\n"
            "  Contoso                    1           Marketplace                     Crayon                "
            "5.00  USD\n"
            "  Fabrikam, Inc.             2           Azure plan                      Microsoft           "
            "100.00  EUR\n"
            "  Fabrikam, Inc.             2           Credit                          Microsoft           "
            "-20.00  EUR\n"
            "  Fabrikam, Inc.             2           Broken                          Microsoft            "
            "1e+12  EUR\n"
            "\n"
            "  Contoso (1): 1246.57 EUR · 5.00 USD\n"
            "  Fabrikam, Inc. (2): 80.00 EUR\n"
            "  Total: 1326.57 EUR · 5.00 USD\n");
  // Compares just the end of standard error, so other lines may come before the progress line.
  EXPECT_TRUE(table.err.ends_with("  Fetching Azure usage for 2025-05...\n" + std::string(k_warning)))
      << table.err;

  // February of a leap year, so the last day asked for must be the 29th. The server may still hold
  // the request of the first run, which is why just the latest one is compared.
  const auto csv = run({"--format", "csv", "usage", "--month", "2024-02"});
  EXPECT_EQ(usage_targets().back(), "/api/v1/usagecost/organization/7/?from=2024-02-01&to=2024-02-29");
  EXPECT_EQ(csv.out,
            "Account,AccountID,Subscription,SubscriptionID,Supplier,Amount,Currency\n"
            ",3,Sandbox,0000-Sand,,,\n"
            "Contoso,1,Azure plan,0000-Azur,Microsoft,1234.57,EUR\n"
            "Contoso,1,Dev/Test,0000-Dev/,Microsoft,12.00,EUR\n"
            "Contoso,1,Marketplace,0000-Mark,Crayon,5.00,USD\n"
            "\"Fabrikam, Inc.\",2,Azure plan,0000-Azur,Microsoft,100.00,EUR\n"
            "\"Fabrikam, Inc.\",2,Credit,0000-Cred,Microsoft,-20.00,EUR\n"
            "\"Fabrikam, Inc.\",2,Broken,0000-Brok,Microsoft,1e+12,EUR\n");

  const auto json = nlohmann::json::parse(run({"--format", "json", "usage", "--month", "2025-06"}).out);
  // Must stop the test on a wrong size, because reading a missing element of a const JSON array is
  // undefined.
  ASSERT_EQ(json.size(), 7U);
  EXPECT_EQ(json[0],
            nlohmann::json::parse(R"({"account": null, "account_id": 3, "amount": null, "currency": null,
      "subscription": "Sandbox", "subscription_id": "0000-Sand", "supplier": ""})"));
  // JSON carries the rounded amount as a number, and missing values are null where CSV has empty
  // fields.
  EXPECT_EQ(json[1]["amount"], 1234.57);
  EXPECT_EQ(json[6]["amount"], 1e12);
}

// An answer whose TotalHits says there is more is read on in pages as long
// as its first; an answer of another shape is a parse error.
TEST_F(UsageCommand, PagesAndBadAnswers) {
  const std::string first = "/api/v1/usagecost/organization/7/?from=2025-05-01&to=2025-05-31";
  // Two items with a TotalHits of 3 say that one more is to come.
  std::string page = R"({"Items":[)" + testing::to_json(item(1, "Contoso", "Azure plan", 10.0)) + "," +
                     testing::to_json(item(1, "Contoso", "Dev/Test", 1.0)) + R"(],"TotalHits":3})";
  server.service().set_usage_costs(
      7, {item(1, "Contoso", "Azure plan", 10.0), item(1, "Contoso", "Dev/Test", 1.0),
          item(2, "Fabrikam", "Azure plan", 3.0)});
  // The fixed reply covers the first address alone. The follow-up request has another address and
  // is answered from the three costs set above, so page 2 at two per page holds just the third.
  server.set_reply(first, testing::Reply{200, page});
  const auto paged = run({"--format", "csv", "usage"});
  EXPECT_EQ(paged.status, 0) << paged.err;
  EXPECT_EQ(usage_targets(), (std::vector<std::string>{first, first + "&Page=2&PageSize=2"}));
  EXPECT_EQ(paged.out,
            "Account,AccountID,Subscription,SubscriptionID,Supplier,Amount,Currency\n"
            "Contoso,1,Azure plan,0000-Azur,Microsoft,10.00,EUR\n"
            "Contoso,1,Dev/Test,0000-Dev/,Microsoft,1.00,EUR\n"
            "Fabrikam,2,Azure plan,0000-Azur,Microsoft,3.00,EUR\n");

  struct Case {
    std::string body;
    std::string error;
  };
  // The columns count from 1 and point to where reading failed: 27 is the closing quote of
  // "12.00", and 15 is the final brace, where the object ends without its items.
  const Case cases[] = {
      {R"([{"Supplier":"x"}])", "❌ Parse error: invalid type: map, expected a sequence at line 1 column 1"},
      {R"({"Items":[{"Amount":"12.00"}]})",
       "❌ Parse error: invalid type: string \"12.00\", expected f64 at line 1 column 27"},
      {R"({"TotalHits":0})", "❌ Parse error: missing field `items` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    server.set_reply(first, testing::Reply{200, c.body});
    const auto failed = run({"usage"});
    EXPECT_EQ(failed.status, 1);
    // Nothing may reach standard output when the answer cannot be read, not even a heading.
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
  }
}

// A bad month exits with status 2, unlike the status 1 of a failed fetch, and is refused before a
// single request is sent.
TEST_F(UsageCommand, BadMonthIsAUsageError) {
  for (const std::string month : {"2025-13", "2030-01", "last"}) {
    const auto refused = run({"usage", "--month", month});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("error: invalid value '" + month + "' for '--month <MONTH>'"),
              std::string::npos)
        << refused.err;
  }
  EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(UsageCommand, EveryOrganization) {
  auto& service = server.service();
  // Replaces the list from SetUp, while the costs of organization 7 stay as set there and enter
  // the overall sum.
  service.set_organizations({{.id = 7, .name = "Partner Org"}, {.id = 8, .name = "Second Org"}});
  service.set_usage_costs(8, {item(4, "Ωmega", "Azure plan", 7.5, "SEK")});
  const auto csv = run({"--org", "all", "--format", "csv", "usage"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  // With several organizations, each CSV row starts with the organization's id and name, since all
  // of them share one header.
  EXPECT_TRUE(csv.out.starts_with("OrganizationID,Organization,Account,AccountID,"));
  EXPECT_TRUE(csv.out.ends_with("\n8,Second Org,Ωmega,4,Azure plan,0000-Azur,Microsoft,7.50,SEK\n"))
      << csv.out;
  const auto table = run({"--org", "all", "usage"});
  EXPECT_NE(table.out.find("  Organization: Second Org (8)\n"), std::string::npos) << table.out;
  // The last line adds up all organizations for each currency: the EUR and USD sums come from
  // organization 7 and the SEK sum from organization 8.
  EXPECT_TRUE(
      table.out.ends_with("  Total: 7.50 SEK\n"
                          "\n"
                          "  All organizations: 1326.57 EUR · 7.50 SEK · 5.00 USD\n"))
      << table.out;
}

}  // namespace
}  // namespace tarvik
