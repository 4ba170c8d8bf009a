#include "report/customers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "report/subscriptions.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

std::string render(const std::vector<CustomerTenant>& customers, OutputFormat format) {
  std::ostringstream out;
  print_customers(out, customers, format);
  return out.str();
}

const std::vector<CustomerTenant> k_customers = {
    {1, "Contoso", "contoso.com"},
    {123456789, std::nullopt, std::nullopt},
    {42, "Fabrikam, Inc.", "fabrikam.onmicrosoft.com"},
    {7, "A very long customer name of forty chars", "long.example"},
    {8, "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ", "omega.gr"},
};

TEST(PrintCustomers, Table) {
  const std::string expected =
      "  ID        Name                                 Domain\n"
      "  ──────    ───────────                          ──────\n"
      "  1         Contoso                              contoso.com\n"
      "  123456789  (no name)                            (no domain)\n"
      "  42        Fabrikam, Inc.                       fabrikam.onmicrosoft.com\n"
      "  7         A very long customer name of forty…  long.example\n"
      "  8         Ωmega Ünïcode Αθήνα Συμ…             omega.gr\n"
      "\n"
      "  5 customer(s)\n";
  EXPECT_EQ(render(k_customers, OutputFormat::Table), expected);
  EXPECT_EQ(render(k_customers, OutputFormat::Ods), expected);
}

TEST(PrintCustomers, Csv) {
  EXPECT_EQ(render(k_customers, OutputFormat::Csv),
            "ID,Name,Domain\n"
            "1,Contoso,contoso.com\n"
            "123456789,,\n"
            "42,\"Fabrikam, Inc.\",fabrikam.onmicrosoft.com\n"
            "7,A very long customer name of forty chars,long.example\n"
            "8,Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,omega.gr\n");
}

TEST(PrintCustomers, Json) {
  EXPECT_EQ(render({k_customers[0], k_customers[1], k_customers[4]}, OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"domain\": \"contoso.com\",\n"
            "    \"id\": 1,\n"
            "    \"name\": \"Contoso\"\n"
            "  },\n"
            "  {\n"
            "    \"domain\": null,\n"
            "    \"id\": 123456789,\n"
            "    \"name\": null\n"
            "  },\n"
            "  {\n"
            "    \"domain\": \"omega.gr\",\n"
            "    \"id\": 8,\n"
            "    \"name\": \"Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ\"\n"
            "  }\n"
            "]\n");
}

TEST(PrintCustomers, NoCustomers) {
  EXPECT_EQ(render({}, OutputFormat::Table),
            "  ID        Name                                 Domain\n"
            "  ──────    ───────────                          ──────\n"
            "\n"
            "  0 customer(s)\n");
  EXPECT_EQ(render({}, OutputFormat::Csv), "ID,Name,Domain\n");
  EXPECT_EQ(render({}, OutputFormat::Json), "[]\n");
}

// Contoso's subscriptions: the first two samples, active and suspended trial.
std::vector<Subscription> contoso_subscriptions() {
  const auto samples = testing::sample_subscriptions();
  return {samples[0], samples[1]};
}

// The customers above and one more; Contoso (1) has two subscriptions.
class CustomerCommands : public testing::ReportCommandTest {
 protected:
  CustomerCommands() {
    auto customers = k_customers;
    customers.push_back({9, "ООО Ромашка", "romashka.ru"});
    server_.service().set_customers(customers);
    server_.service().set_subscriptions(1, contoso_subscriptions());
  }
};

using testing::k_all_formats;

TEST_F(CustomerCommands, ListPrintsEveryCustomerInApiOrder) {
  server_.service().set_customers(k_customers);
  for (const auto format : k_all_formats) {
    EXPECT_EQ(run(format, customers_list), "ok");
    EXPECT_EQ(out_.str(), render(k_customers, format));
    EXPECT_EQ(err_.str(), "  Fetching customers...\n");
  }
}

TEST_F(CustomerCommands, ListFailsWithTheApiError) {
  server_.set_reply("/api/v1/customertenants/", testing::Reply{401, "expired"});
  EXPECT_EQ(run(OutputFormat::Table, customers_list), "HTTP 401 Unauthorized — expired");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CustomerCommands, SearchMatchesNameOrDomainInAnyCase) {
  const struct Case {
    std::string query;
    std::string expected_rows;
  } cases[] = {
      {"CONTOSO", "1,Contoso,contoso.com\n"},
      {"MICROSOFT", "42,\"Fabrikam, Inc.\",fabrikam.onmicrosoft.com\n"},
      {"ΑΘΉΝΑ", "8,Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,omega.gr\n"},
      {"РОМАШКА", "9,ООО Ромашка,romashka.ru\n"},
      {"O",
       "1,Contoso,contoso.com\n"
       "42,\"Fabrikam, Inc.\",fabrikam.onmicrosoft.com\n"
       "7,A very long customer name of forty chars,long.example\n"
       "8,Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,omega.gr\n"
       "9,ООО Ромашка,romashka.ru\n"},
      {"123", ""},
      {"nowhere", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(OutputFormat::Csv, [&](ReportContext& ctx) { return customers_search(ctx, c.query); }),
              "ok");
    EXPECT_EQ(out_.str(), "ID,Name,Domain\n" + c.expected_rows) << c.query;
    EXPECT_EQ(err_.str(), "  Searching for \"" + c.query + "\"...\n");
  }
}

TEST_F(CustomerCommands, SearchWithAnEmptyQueryKeepsEveryone) {
  EXPECT_EQ(run(OutputFormat::Table, [](ReportContext& ctx) { return customers_search(ctx, ""); }), "ok");
  EXPECT_NE(out_.str().find("  6 customer(s)\n"), std::string::npos) << out_.str();
  EXPECT_EQ(run(OutputFormat::Table, [](ReportContext& ctx) { return customers_search(ctx, "nowhere"); }),
            "ok");
  EXPECT_EQ(out_.str(), render({}, OutputFormat::Table));
}

constexpr auto k_contoso_block =
    "\n"
    "  Customer:  Contoso\n"
    "  ID:        1\n"
    "  Domain:    contoso.com\n"
    "\n";

TEST_F(CustomerCommands, ShowTable) {
  for (const auto format : {OutputFormat::Table, OutputFormat::Ods}) {
    EXPECT_EQ(run(format, [](ReportContext& ctx) { return customers_show(ctx, 1); }), "ok");
    EXPECT_EQ(out_.str(),
              std::string(k_contoso_block) +
                  "  Subscriptions:\n"
                  "\n"
                  "  Product                               Seats   Status      Billing   Ends\n"
                  "  ───────                               ─────   ──────      ───────   ────\n"
                  "  Microsoft 365 E3                      25 seats  active      monthly   2025-03-31\n"
                  "  Teams Essentials [TRIAL]              1 seat  suspended   none      2025-04-30\n"
                  "\n"
                  "  2 subscription(s) · 1 active · 26 total seats · 1 trial(s)\n");
    EXPECT_EQ(err_.str(), "  Fetching customer 1...\n  Fetching subscriptions...\n");
  }
}

// The subscription renderer's tests pin the CSV and JSON of these rows.
TEST_F(CustomerCommands, ShowCsvAndJsonFollowTheTextBlock) {
  for (const auto format : {OutputFormat::Csv, OutputFormat::Json}) {
    EXPECT_EQ(run(format, [](ReportContext& ctx) { return customers_show(ctx, 1); }), "ok");
    std::ostringstream subscriptions;
    print_subscriptions(subscriptions, contoso_subscriptions(), format);
    EXPECT_EQ(out_.str(), std::string(k_contoso_block) + "  Subscriptions:\n\n" + subscriptions.str());
    EXPECT_EQ(err_.str(), "  Fetching customer 1...\n  Fetching subscriptions...\n");
  }
}

TEST_F(CustomerCommands, ShowWithoutNameDomainOrSubscriptionsIsTheSameInEveryFormat) {
  for (const auto format : k_all_formats) {
    EXPECT_EQ(run(format, [](ReportContext& ctx) { return customers_show(ctx, 123456789); }), "ok");
    EXPECT_EQ(out_.str(),
              "\n"
              "  Customer:  (no name)\n"
              "  ID:        123456789\n"
              "  Domain:    (none)\n"
              "\n"
              "  No subscriptions found.\n");
  }
}

TEST_F(CustomerCommands, ShowFailures) {
  EXPECT_EQ(run(OutputFormat::Table, [](ReportContext& ctx) { return customers_show(ctx, 999); }),
            "HTTP 404 Not Found — {\"Message\":\"Customer tenant not found.\"}");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "  Fetching customer 999...\n");

  const std::string bad_body = R"({"Id": "one"})";
  ASSERT_FALSE(read_record<CustomerTenant>(bad_body).has_value());
  server_.set_reply("/api/v1/customertenants/1/", testing::Reply{200, bad_body});
  EXPECT_EQ(run(OutputFormat::Table, [](ReportContext& ctx) { return customers_show(ctx, 1); }),
            "Parse error: " + read_record<CustomerTenant>(bad_body).error().text());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CustomerCommands, ShowKeepsTheCustomerBlockWhenTheSubscriptionsFail) {
  server_.set_reply("/api/v1/subscriptions/", testing::Reply{500, "boom"});
  EXPECT_EQ(run(OutputFormat::Json, [](ReportContext& ctx) { return customers_show(ctx, 1); }),
            "HTTP 500 Internal Server Error — boom");
  EXPECT_EQ(out_.str(), k_contoso_block);
  EXPECT_EQ(err_.str(), "  Fetching customer 1...\n  Fetching subscriptions...\n");
}

}  // namespace
}  // namespace tarvik
