#include "report/customer_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

TEST(ReportWarnings, NameTheCustomerAndCountTheGaps) {
  EXPECT_EQ(skipped_customer_warning(CustomerTenant{3, "Contoso", std::nullopt},
                                     "HTTP 500 Internal Server Error — boom"),
            "  ⚠ Skipped customer Contoso (3): HTTP 500 Internal Server Error — boom\n");
  EXPECT_EQ(skipped_customer_warning(CustomerTenant{18446744073709551615u, std::nullopt, "x.com"},
                                     "Network error: down"),
            "  ⚠ Skipped customer (no name) (18446744073709551615): Network error: down\n");
  const CommandError incomplete = incomplete_report_error(2);
  EXPECT_EQ(incomplete.text, "Incomplete report: 2 customer(s) could not be read");
  EXPECT_EQ(incomplete.kind, CommandError::Kind::Incomplete);
}

// Serves organization 7 with four customers, each with one subscription that
// ends within 30 days; with `removed`, two of them are marked removed
// (EntityStatus 1), without, they are not listed at all.
void serve_customers(testing::FakeServer& server, bool removed) {
  auto& service = server.service();
  service.set_organizations({{7, "Partner Org"}});
  std::vector<CustomerTenant> customers;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const bool gone = id == 2 || id == 3;
    if (gone && !removed) continue;
    customers.push_back(CustomerTenant{.id = id,
                                       .name = "Customer " + std::to_string(id),
                                       .domain = "c" + std::to_string(id) + ".example",
                                       .entity_status = gone ? 1 : 0});
    Subscription subscription;
    subscription.id = 10 * id + 1;
    subscription.name = "Plan " + std::to_string(id);
    subscription.quantity = 3;
    subscription.status = 1;
    subscription.end_date = "2025-06-1" + std::to_string(id) + "T00:00:00Z";
    subscription.cancellation_allowed_until = "2025-06-0" + std::to_string(id + 1) + "T00:00:00Z";
    service.set_subscriptions(id, {subscription});
  }
  service.set_customers(customers);
}

// Every report over customers leaves removed customers out, as if they were
// not listed, and says so once; `customers show` shows one as removed.
TEST(RemovedCustomers, AreLeftOutOfEveryReportOverCustomers) {
  const std::vector<std::vector<std::string>> commands = {
      {"customers", "list"},
      {"--format", "csv", "customers", "search", "customer"},
      {"--format", "json", "customers", "list"},
      {"subscriptions", "expiring", "--days", "30"},
      {"--format", "csv", "subscriptions", "cancellable", "--hours", "1000"},
      {"tree"},
      {"--format", "json", "tree"},
      {"--format", "csv", "export", "licenses", "--full"},
  };
  const std::string line = "  ⚠ 2 removed customer(s) left out\n";
  for (const std::string jobs : {"1", "8"}) {
    for (const bool bulk : {false, true}) {
      for (const auto& command : commands) {
        if (bulk && std::find(command.begin(), command.end(), "customers") != command.end()) continue;
        std::vector<std::string> args = {"--jobs", jobs};
        if (bulk) args.push_back("--bulk");
        args.insert(args.end(), command.begin(), command.end());
        std::string shown;
        for (const auto& arg : args) shown += arg + " ";
        SCOPED_TRACE(shown);
        testing::FakeServer unlisted;
        serve_customers(unlisted, false);
        const auto expected = testing::run_tarvik(
            {.args = args, .env = testing::credentials_env(), .api_base = unlisted.base_url()});
        testing::FakeServer listed;
        serve_customers(listed, true);
        const auto result = testing::run_tarvik(
            {.args = args, .env = testing::credentials_env(), .api_base = listed.base_url()});
        EXPECT_EQ(result.status, expected.status) << result.err;
        EXPECT_EQ(result.out, expected.out);
        std::string err = result.err;
        const std::size_t at = err.find(line);
        ASSERT_NE(at, std::string::npos) << err;
        err.erase(at, line.size());
        EXPECT_EQ(err, expected.err);
        // Their subscriptions are not asked for.
        EXPECT_EQ(listed.requests().size(), unlisted.requests().size());
      }
    }
  }

  testing::FakeServer server;
  serve_customers(server, true);
  const auto removed = testing::run_tarvik(
      {.args = {"customers", "show", "2"}, .env = testing::credentials_env(), .api_base = server.base_url()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(
      removed.out.starts_with("\n"
                              "  Customer:  Customer 2\n"
                              "  ID:        2\n"
                              "  Domain:    c2.example\n"
                              "  Status:    removed\n"
                              "\n"
                              "  Subscriptions:\n"))
      << removed.out;
  const auto kept = testing::run_tarvik(
      {.args = {"customers", "show", "4"}, .env = testing::credentials_env(), .api_base = server.base_url()});
  EXPECT_TRUE(
      kept.out.starts_with("\n"
                           "  Customer:  Customer 4\n"
                           "  ID:        4\n"
                           "  Domain:    c4.example\n"
                           "\n"))
      << kept.out;
}

// An empty or blank customer name is shown as a missing one.
TEST(EmptyNames, FallBackAsMissingOnes) {
  testing::FakeServer server;
  server.service().set_organizations({{7, "Partner Org"}});
  server.service().set_customers({{1, "", "blank.example"}, {2, " \t", std::nullopt}});
  server.set_reply("/api/v1/subscriptions/", testing::Reply{.status = 500, .body = "boom"});
  const auto result = testing::run_tarvik(
      {.args = {"tree"}, .env = testing::credentials_env(), .api_base = server.base_url()});
  EXPECT_NE(result.out.find("├── (no name) — blank.example\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("└── (no name) — \n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("  ⚠ Skipped customer (no name) (1): HTTP 500 Internal Server Error — boom\n"),
            std::string::npos)
      << result.err;
  const auto listed = testing::run_tarvik(
      {.args = {"customers", "list"}, .env = testing::credentials_env(), .api_base = server.base_url()});
  EXPECT_NE(listed.out.find("  1         (no name)  "), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace tarvik
