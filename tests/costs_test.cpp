/*
 * Checks how subscription prices become period, monthly and annual amounts, first by calling the
 * price functions directly and then by running the whole tool against a fake server. The direct
 * tests build records with one helper and compare kinds, currencies and formatted text. The
 * command tests share a fixture whose server is filled before each test; a test may replace parts
 * of that data, runs the tool with chosen arguments and compares its output. Where output must not
 * depend on the number of jobs or on bulk reading, the same expectation is checked for each
 * combination, so a changed column, amount or warning shows up in several expectations at once.
 */
#include "report/costs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "report/price.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// The code defaults to EUR, so a case that wants the other currency field to decide, or no
// currency, must pass std::nullopt for the code explicitly. Absent seats, price or cycle are
// passed the same way, which keeps a missing price distinct from a price of zero.
Subscription priced(std::uint64_t id, std::string name, std::optional<std::int64_t> seats,
                    std::optional<double> price, std::optional<std::int32_t> billing,
                    std::optional<std::string> code = "EUR",
                    std::optional<std::string> currency = std::nullopt) {
  Subscription s;
  s.id = id;
  s.name = std::move(name);
  s.quantity = seats;
  // Status 1 is what the reports below select as active; a test that wants another status
  // overwrites it afterwards.
  s.status = 1;
  s.sales_price = price;
  // Values as the cases below use them: 1 monthly, 2 annual, 3 none, 4 one-time, 5 every six
  // months, 7 every two years, 8 every three years, 9 quarterly.
  s.billing_cycle = billing;
  s.currency_code = std::move(code);
  s.currency = std::move(currency);
  // One shared end date gives the records no difference in date that could affect a report.
  s.end_date = "2025-06-20T00:00:00Z";
  return s;
}

// Amounts are compared as text, so the rounding to cents is tested together with the arithmetic.
TEST(Prices, EveryBillingCycleAndCurrencyCase) {
  struct Case {
    Subscription subscription;
    PriceKind kind;
    std::string currency;
    // Price times seats for one billing period, before it is spread over months.
    std::string period;
    std::string monthly;
    std::string annual;
  };
  // Monthly is the period amount divided by the months in the cycle, annual is twelve times the
  // unrounded monthly: the triennial 3 × 100.00 gives 300 / 36 = 8.33 and 100.00, not 12 × 8.33 =
  // 99.96. Half a cent shows the same: 0.005 is shown as 0.01, yet a year is 0.06 and not 0.12.
  // Missing seats count as zero but stay Priced. A missing price or a cycle without a length is
  // NotPriced, while a negative, infinite or above 1e9 price is Bad; 1e9 itself is still accepted.
  const Case cases[] = {
      {priced(1, "monthly", 10, 36.0, 1), PriceKind::Priced, "EUR", "360.00", "360.00", "4320.00"},
      {priced(2, "annual", 3, 100.0, 2), PriceKind::Priced, "EUR", "300.00", "25.00", "300.00"},
      {priced(3, "annual, thirds", 1, 100.0, 2), PriceKind::Priced, "EUR", "100.00", "8.33", "100.00"},
      {priced(4, "quarterly", 2, 30.0, 9, std::nullopt, "USD"), PriceKind::Priced, "USD", "60.00", "20.00",
       "240.00"},
      {priced(5, "biannual", 1, 60.0, 5, "NOK", "SEK"), PriceKind::Priced, "NOK", "60.00", "10.00", "120.00"},
      {priced(6, "biennial", 1, 240.0, 7, std::nullopt), PriceKind::Priced, "", "240.00", "10.00", "120.00"},
      {priced(7, "triennial", 3, 100.0, 8, ""), PriceKind::Priced, "", "300.00", "8.33", "100.00"},
      {priced(8, "half a cent", 1, 0.005, 1), PriceKind::Priced, "EUR", "0.01", "0.01", "0.06"},
      {priced(9, "zero", 5, 0.0, 1), PriceKind::Priced, "EUR", "0.00", "0.00", "0.00"},
      {priced(10, "no seats", std::nullopt, 5.0, 1), PriceKind::Priced, "EUR", "0.00", "0.00", "0.00"},
      {priced(11, "one-time", 1, 100.0, 4), PriceKind::NotPriced, "EUR", "0.00", "0.00", "0.00"},
      {priced(12, "none", 1, 100.0, 3), PriceKind::NotPriced, "EUR", "0.00", "0.00", "0.00"},
      {priced(13, "unknown", 1, 100.0, 0), PriceKind::NotPriced, "EUR", "0.00", "0.00", "0.00"},
      {priced(14, "no cycle", 1, 100.0, std::nullopt), PriceKind::NotPriced, "EUR", "0.00", "0.00", "0.00"},
      {priced(15, "no price", 1, std::nullopt, 1), PriceKind::NotPriced, "EUR", "0.00", "0.00", "0.00"},
      {priced(16, "negative", 1, -3.0, 1), PriceKind::Bad, "EUR", "0.00", "0.00", "0.00"},
      {priced(17, "absurd", 1, 1e9 + 1, 1), PriceKind::Bad, "EUR", "0.00", "0.00", "0.00"},
      {priced(18, "at the bound", 1, 1e9, 1), PriceKind::Priced, "EUR", "1000000000.00", "1000000000.00",
       "12000000000.00"},
      {priced(19, "infinite", 1, std::numeric_limits<double>::infinity(), 2), PriceKind::Bad, "EUR", "0.00",
       "0.00", "0.00"},
  };
  for (const Case& c : cases) {
    // Dereferencing the name is valid because the helper sets it for each case.
    SCOPED_TRACE(*c.subscription.name);
    const SubscriptionPrice price = subscription_price(c.subscription);
    // The kind has to be checked on its own: a free subscription and one without a usable price
    // both give 0.00 in all three amounts.
    EXPECT_EQ(price.kind, c.kind);
    // The currency is reported for unpriced and bad records too. The code wins over the other
    // field, as in the biannual case where NOK beats SEK, and an empty code with no other field
    // gives an empty currency.
    EXPECT_EQ(price.currency, c.currency);
    EXPECT_EQ(money_text(period_cents(price)), c.period);
    EXPECT_EQ(money_text(monthly_cents(price)), c.monthly);
    EXPECT_EQ(money_text(annual_cents(price)), c.annual);
  }
  // The largest seat count at the largest price stays in range: about 9.2 × 10^27.
  const auto most = subscription_price(priced(20, "most", std::numeric_limits<std::int64_t>::max(), 1e9, 1));
  // A signed 64-bit count of cents ends near 9.2 × 10^18, so this amount needs a wider type
  // throughout. Only the leading digits are compared, which leaves room for inexact low digits.
  EXPECT_TRUE(money_text(monthly_cents(most)).starts_with("922337203685477580"))
      << money_text(monthly_cents(most));
  // The 19 digits of the seat count times 10^9 make 28 digits; the point and two decimals bring
  // the text to 31. A lost or extra factor of ten would pass the prefix check but not this one.
  EXPECT_EQ(money_text(monthly_cents(most)).size(), 31U);
}

// The listed subscription's currency, in either form, outranks the
// detailed one's; only a listing without one takes the detail's.
TEST(Prices, CurrencyOfTheDetailedRecordOnlyWhenTheListingHasNone) {
  // The detailed record has both currency fields set, while the listing below has only the weaker
  // one. Filling each field separately would bring in NOK as the code, which would then outrank
  // the listing's own EUR, so the two fields have to be merged as a pair.
  Subscription detailed = priced(1, "detail", 1, 1.0, 1, "NOK", "SEK");
  Subscription listed = priced(1, "listed", 1, 1.0, 1, std::nullopt, "EUR");
  take_missing_fields(listed, detailed);
  EXPECT_EQ(subscription_price(listed).currency, "EUR");
  // With neither field in the listing, the detail's pair is taken over and its code decides as
  // usual, hence NOK and not SEK.
  Subscription bare = priced(1, "listed", 1, 1.0, 1, std::nullopt);
  take_missing_fields(bare, detailed);
  EXPECT_EQ(subscription_price(bare).currency, "NOK");
}

// Totals are whole cents and have exactly two decimals; the sign must survive when the whole part
// is zero, as in -5 giving -0.05. Unit prices are shown as received: padded to two decimals, but
// with further digits kept, so 12.345 is not rounded. Huge and infinite values must still give
// some text, since a rejected price can be quoted in a warning.
TEST(Prices, TextsOfAmountsAndPricesAsSent) {
  EXPECT_EQ(money_text(0), "0.00");
  EXPECT_EQ(money_text(5), "0.05");
  EXPECT_EQ(money_text(-5), "-0.05");
  EXPECT_EQ(money_text(-123456), "-1234.56");
  EXPECT_EQ(unit_price_text(6), "6.00");
  EXPECT_EQ(unit_price_text(12.5), "12.50");
  EXPECT_EQ(unit_price_text(12.345), "12.345");
  EXPECT_EQ(unit_price_text(-3), "-3.00");
  EXPECT_EQ(unit_price_text(1e300), "1e+300");
  EXPECT_EQ(unit_price_text(std::numeric_limits<double>::infinity()), "inf");
}

// One organization, three customers: Contoso pays in two currencies and
// has subscriptions that are not priced or not active, Fabrikam has every
// longer cycle, a subscription without a currency and a bad price, and
// Northwind's subscriptions cannot be read.
class CostsCommand : public ::testing::Test {
 protected:
  // Runs before each test on a newly built fixture, so a test can change the server's data without
  // affecting the others.
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers(
        {{1, "Contoso", "contoso.com"}, {2, "Fabrikam, Inc.", std::nullopt}, {3, "Northwind", std::nullopt}});
    // Its 4 × 10.00 = 40.00 a month may only appear when the suspended status is asked for.
    Subscription suspended = priced(15, "Suspended", 4, 10.0, 1);
    suspended.status = 2;
    // The EUR row is made of 10 × 36.00 = 360.00 and 3 × 120.00 / 12 = 30.00, so 390.00 a month
    // for 13 seats. One of the two has its currency in the code and the other in the second field,
    // and they must still land in one row. Visio makes the USD row; the setup fee and the
    // subscription without a price are only counted in a warning.
    service.set_subscriptions(
        1, {priced(11, "Microsoft 365 E3", 10, 36.0, 1),
            priced(12, "Power BI Pro", 3, 120.0, 2, std::nullopt, "EUR"),
            priced(13, "Visio Plan 2", 2, 30.0, 9, "USD"), priced(14, "Setup fee", 1, 100.0, 4), suspended,
            priced(16, "Teams Essentials", 5, std::nullopt, 1)});
    // The EUR row adds 60.00 / 6 = 10.00 and 300.00 / 36 = 8.33 to 18.33. The subscription without
    // a currency needs a row of its own, since its amount cannot be added to any other.
    service.set_subscriptions(
        2, {priced(21, "Dynamics 365 Sales", 1, 60.0, 5),
            priced(22, "Project Plan 3", 1, 240.0, 7, std::nullopt),
            priced(23, "Defender for Endpoint", 3, 100.0, 8), priced(24, "Refund", 1, -5.0, 1)});
    // The failure is tied to the first page of customer 3 in organization 7, so the listings of
    // the other customers still succeed.
    server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=3",
                     testing::Reply{500, "boom"});
  }

  // The jobs option goes in front because it is a global option and has to precede the command
  // name; callers put --org, --format and --bulk first for the same reason.
  testing::RunResult run(std::vector<std::string> args, std::string jobs = "1") {
    args.insert(args.begin(), {"--jobs", jobs});
    return run_tarvik(Invocation{
        .args = std::move(args), .env = credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
  TempDir dir;
};

constexpr auto k_skipped = "  ⚠ Skipped customer Northwind (3): HTTP 500 Internal Server Error — boom\n";
// The two lines cover different records: a bad price is named with its subscription and customer,
// while records 14 and 16 are merely counted. The refund is not part of that 2.
constexpr auto k_warnings =
    "  ⚠ Subscription 24 of customer Fabrikam, Inc. (2) has the price -5.00; it is left out of the totals\n"
    "  2 subscription(s) not priced (one-time, none or no price)\n";
// Comes last on the error stream and goes with exit status 1.
constexpr auto k_incomplete = "❌ Incomplete report: 1 customer(s) could not be read\n";

// Every form of the report, at --jobs 1 and 8, with and without --bulk:
// the same bytes, and the same warnings. (The organization's listing that
// --bulk reads is not refused where Northwind's own listing is.)
TEST_F(CostsCommand, EveryFormPerCustomerAndPerSubscription) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Rows are grouped by customer and then currency, with the missing currency first. A missing
  // currency is a dash in the table, an empty field in CSV and null in JSON. The summary form
  // leaves unpriced and bad records out of its counts and seats, whereas --full lists them with
  // their unit price but without amounts. Adding the suspended status raises Contoso's EUR row by
  // 4 seats and 40.00, from 390.00 to 430.00 a month, and by 480.00 a year; the heading names the
  // statuses in the order given.
  const Case cases[] = {
      {{"costs"},
       "\n"
       "  Costs of active subscriptions:\n"
       "\n"
       "  Customer                   CustomerID  Subscriptions    Seats       Monthly        Annual  "
       "Currency\n"
       "  ────────                   ──────────  ─────────────    ─────       ───────        ──────  "
       "────────\n"
       "  Contoso                    1                       2       13        390.00       4680.00  EUR\n"
       "  Contoso                    1                       1        2         20.00        240.00  USD\n"
       "  Fabrikam, Inc.             2                       1        1         10.00        120.00  —\n"
       "  Fabrikam, Inc.             2                       2        4         18.33        220.00  EUR\n"
       "\n"
       "  Total (no currency): 1 subscription(s) · 1 seats · 10.00 monthly · 120.00 annual\n"
       "  Total EUR: 4 subscription(s) · 17 seats · 408.33 monthly · 4900.00 annual\n"
       "  Total USD: 1 subscription(s) · 2 seats · 20.00 monthly · 240.00 annual\n"},
      {{"costs", "--full"},
       "\n"
       "  Costs of active subscriptions:\n"
       "\n"
       "  Customer                   Product                                Seats   UnitPrice  Billing       "
       "PerPeriod       Monthly  Currency\n"
       "  ────────                   ───────                                ─────   ─────────  ───────       "
       "─────────       ───────  ────────\n"
       "  Contoso                    Microsoft 365 E3                          10       36.00  monthly       "
       "   360.00        360.00  EUR\n"
       "  Contoso                    Power BI Pro                               3      120.00  annual        "
       "   360.00         30.00  EUR\n"
       "  Contoso                    Visio Plan 2                               2       30.00  quarterly     "
       "    60.00         20.00  USD\n"
       "  Contoso                    Setup fee                                  1      100.00  one-time      "
       "        —             —  EUR\n"
       "  Contoso                    Teams Essentials                           5           —  monthly       "
       "        —             —  EUR\n"
       "  Fabrikam, Inc.             Dynamics 365 Sales                         1       60.00  biannual      "
       "    60.00         10.00  EUR\n"
       "  Fabrikam, Inc.             Project Plan 3                             1      240.00  biennial      "
       "   240.00         10.00  —\n"
       "  Fabrikam, Inc.             Defender for Endpoint                      3      100.00  triennial     "
       "   300.00          8.33  EUR\n"
       "  Fabrikam, Inc.             Refund                                     1       -5.00  monthly       "
       "        —             —  EUR\n"
       "\n"
       "  Total (no currency): 1 subscription(s) · 1 seats · 10.00 monthly · 120.00 annual\n"
       "  Total EUR: 4 subscription(s) · 17 seats · 408.33 monthly · 4900.00 annual\n"
       "  Total USD: 1 subscription(s) · 2 seats · 20.00 monthly · 240.00 annual\n"},
      {{"--format", "csv", "costs"},
       "Customer,CustomerID,Subscriptions,Seats,Monthly,Annual,Currency\n"
       "Contoso,1,2,13,390.00,4680.00,EUR\n"
       "Contoso,1,1,2,20.00,240.00,USD\n"
       "\"Fabrikam, Inc.\",2,1,1,10.00,120.00,\n"
       "\"Fabrikam, Inc.\",2,2,4,18.33,220.00,EUR\n"},
      {{"--format", "csv", "costs", "--full"},
       "Customer,CustomerID,SubID,Product,Seats,UnitPrice,Billing,PerPeriod,Monthly,Currency\n"
       "Contoso,1,11,Microsoft 365 E3,10,36.00,monthly,360.00,360.00,EUR\n"
       "Contoso,1,12,Power BI Pro,3,120.00,annual,360.00,30.00,EUR\n"
       "Contoso,1,13,Visio Plan 2,2,30.00,quarterly,60.00,20.00,USD\n"
       "Contoso,1,14,Setup fee,1,100.00,one-time,,,EUR\n"
       "Contoso,1,16,Teams Essentials,5,,monthly,,,EUR\n"
       "\"Fabrikam, Inc.\",2,21,Dynamics 365 Sales,1,60.00,biannual,60.00,10.00,EUR\n"
       "\"Fabrikam, Inc.\",2,22,Project Plan 3,1,240.00,biennial,240.00,10.00,\n"
       "\"Fabrikam, Inc.\",2,23,Defender for Endpoint,3,100.00,triennial,300.00,8.33,EUR\n"
       "\"Fabrikam, Inc.\",2,24,Refund,1,-5.00,monthly,,,EUR\n"},
      {{"--format", "json", "costs"},
       "[\n"
       "  {\n"
       "    \"annual\": 4680.0,\n"
       "    \"currency\": \"EUR\",\n"
       "    \"customer\": \"Contoso\",\n"
       "    \"customer_id\": 1,\n"
       "    \"monthly\": 390.0,\n"
       "    \"seats\": 13,\n"
       "    \"subscriptions\": 2\n"
       "  },\n"
       "  {\n"
       "    \"annual\": 240.0,\n"
       "    \"currency\": \"USD\",\n"
       "    \"customer\": \"Contoso\",\n"
       "    \"customer_id\": 1,\n"
       "    \"monthly\": 20.0,\n"
       "    \"seats\": 2,\n"
       "    \"subscriptions\": 1\n"
       "  },\n"
       "  {\n"
       "    \"annual\": 120.0,\n"
       "    \"currency\": null,\n"
       "    \"customer\": \"Fabrikam, Inc.\",\n"
       "    \"customer_id\": 2,\n"
       "    \"monthly\": 10.0,\n"
       "    \"seats\": 1,\n"
       "    \"subscriptions\": 1\n"
       "  },\n"
       "  {\n"
       "    \"annual\": 220.0,\n"
       "    \"currency\": \"EUR\",\n"
       "    \"customer\": \"Fabrikam, Inc.\",\n"
       "    \"customer_id\": 2,\n"
       "    \"monthly\": 18.33,\n"
       "    \"seats\": 4,\n"
       "    \"subscriptions\": 2\n"
       "  }\n"
       "]\n"},
      {{"costs", "--status", "suspended,active"},
       "\n"
       "  Costs of suspended or active subscriptions:\n"
       "\n"
       "  Customer                   CustomerID  Subscriptions    Seats       Monthly        Annual  "
       "Currency\n"
       "  ────────                   ──────────  ─────────────    ─────       ───────        ──────  "
       "────────\n"
       "  Contoso                    1                       3       17        430.00       5160.00  EUR\n"
       "  Contoso                    1                       1        2         20.00        240.00  USD\n"
       "  Fabrikam, Inc.             2                       1        1         10.00        120.00  —\n"
       "  Fabrikam, Inc.             2                       2        4         18.33        220.00  EUR\n"
       "\n"
       "  Total (no currency): 1 subscription(s) · 1 seats · 10.00 monthly · 120.00 annual\n"
       "  Total EUR: 5 subscription(s) · 21 seats · 448.33 monthly · 5380.00 annual\n"
       "  Total USD: 1 subscription(s) · 2 seats · 20.00 monthly · 240.00 annual\n"},
  };
  for (const Case& c : cases) {
    for (const bool bulk : {false, true}) {
      for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE(c.args.back() + (bulk ? " --bulk" : "") + " --jobs " + jobs);
        std::vector<std::string> args = c.args;
        // Bulk is a global option too, so it is inserted before the command and not appended.
        if (bulk) args.insert(args.begin(), "--bulk");
        const auto result = run(args, jobs);
        // A skipped customer makes the run fail even though the rows of the others are printed. In
        // bulk mode nothing is refused, and Northwind simply has no subscriptions to show.
        EXPECT_EQ(result.status, bulk ? 0 : 1);
        // The same text is expected in both modes, so the error stream and the exit status are the
        // only signs that a customer is absent.
        EXPECT_EQ(result.out, c.out);
        // Fixes the order of the messages: progress, skipped customers, price warnings, then the
        // closing error. Comparing only the end allows for other output before them.
        const std::string err = "  Fetching all customers...\n" + std::string(bulk ? "" : k_skipped) +
                                k_warnings + (bulk ? "" : k_incomplete);
        EXPECT_TRUE(result.err.ends_with(err)) << result.err;
      }
    }
  }
}

// Prefixes every line after the header with the organization's columns.
std::string with_organization(const std::string& csv, const std::string& columns) {
  std::string out;
  // Starts behind the header, which the caller writes once for all organizations. A header without
  // rows gives an empty result.
  for (std::size_t start = csv.find('\n') + 1; start < csv.size();) {
    // Points just past the newline, so each copied piece keeps its line ending. The text must end
    // in a newline, as the CSV output does, for the last row to be found.
    const std::size_t end = csv.find('\n', start) + 1;
    out += columns + csv.substr(start, end - start);
    start = end;
  }
  return out;
}

// Under --org all, each organization's rows are those of a run on that
// organization alone, behind its columns, with or without --bulk; the
// table totals each organization and then all of them.
TEST_F(CostsCommand, EveryOrganization) {
  auto& service = server.service();
  service.set_organizations({{.id = 7, .name = "Partner Org"}, {.id = 8, .name = "Second Org"}});
  service.set_organization_customers(8, {{4, "Ωmega", "omega.gr"}});
  // SEK is listed before EUR here, yet the rows below come out as EUR then SEK, which shows that
  // the order comes from the currency and not from the listing. The two-byte Ω in the customer's
  // name also checks that padding counts characters and not bytes.
  service.set_subscriptions(
      4, {priced(41, "Microsoft 365 E5", 2, 600.0, 2, "SEK"), priced(42, "Visio Plan 1", 1, 5.0, 1)});
  for (const bool full : {false, true}) {
    std::vector<std::string> command = {"--format", "csv", "costs"};
    if (full) command.push_back("--full");
    // Naming the active status explicitly fills the argument slot when --full is not wanted. It
    // selects what the command selects by default, so the output matches the combined runs, which
    // pass no status.
    const auto first = run({"--org", "7", "--format", "csv", "costs", full ? "--full" : "--status=active"});
    const auto second = run({"--org", "8", "--format", "csv", "costs", full ? "--full" : "--status=active"});
    // Only the second run must succeed; the first reads organization 7 without --bulk and exits
    // with 1 because of Northwind, though its rows are complete otherwise.
    ASSERT_EQ(second.status, 0) << second.err;
    // The header appears once, with the organization columns in front, followed by the rows in the
    // order of the organizations.
    const std::string expected =
        "OrganizationID,Organization," + first.out.substr(0, first.out.find('\n') + 1) +
        with_organization(first.out, "7,Partner Org,") + with_organization(second.out, "8,Second Org,");
    for (const bool bulk : {false, true}) {
      for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string(full ? "--full" : "") + (bulk ? " --bulk" : "") + " --jobs " + jobs);
        std::vector<std::string> args = {"--org", "all", "--format", "csv", "costs"};
        if (full) args.push_back("--full");
        if (bulk) args.insert(args.begin(), "--bulk");
        // Exit status is not compared, because it differs between the modes: Northwind's listing
        // is refused only without --bulk.
        EXPECT_EQ(run(args, jobs).out, expected);
      }
    }
  }
  // The closing block sums per currency across organizations: EUR is 408.33 + 5.00 = 413.33 a
  // month for 17 + 1 = 18 seats, while SEK, found in one organization only, repeats that
  // organization's 2 × 600.00 / 12 = 100.00.
  const auto table = run({"--org", "all", "costs"});
  EXPECT_EQ(
      table.out,
      "\n"
      "  Costs of active subscriptions:\n"
      "\n"
      "  Organization: Partner Org (7)\n"
      "\n"
      "  Customer                   CustomerID  Subscriptions    Seats       Monthly        Annual  "
      "Currency\n"
      "  ────────                   ──────────  ─────────────    ─────       ───────        ──────  "
      "────────\n"
      "  Contoso                    1                       2       13        390.00       4680.00  EUR\n"
      "  Contoso                    1                       1        2         20.00        240.00  USD\n"
      "  Fabrikam, Inc.             2                       1        1         10.00        120.00  —\n"
      "  Fabrikam, Inc.             2                       2        4         18.33        220.00  EUR\n"
      "\n"
      "  Total (no currency): 1 subscription(s) · 1 seats · 10.00 monthly · 120.00 annual\n"
      "  Total EUR: 4 subscription(s) · 17 seats · 408.33 monthly · 4900.00 annual\n"
      "  Total USD: 1 subscription(s) · 2 seats · 20.00 monthly · 240.00 annual\n"
      "\n"
      "  Organization: Second Org (8)\n"
      "\n"
      "  Customer                   CustomerID  Subscriptions    Seats       Monthly        Annual  "
      "Currency\n"
      "  ────────                   ──────────  ─────────────    ─────       ───────        ──────  "
      "────────\n"
      "  Ωmega                      4                       1        1          5.00         60.00  EUR\n"
      "  Ωmega                      4                       1        2        100.00       1200.00  SEK\n"
      "\n"
      "  Total EUR: 1 subscription(s) · 1 seats · 5.00 monthly · 60.00 annual\n"
      "  Total SEK: 1 subscription(s) · 2 seats · 100.00 monthly · 1200.00 annual\n"
      "\n"
      "  All organizations:\n"
      "  Total (no currency): 1 subscription(s) · 1 seats · 10.00 monthly · 120.00 annual\n"
      "  Total EUR: 5 subscription(s) · 18 seats · 413.33 monthly · 4960.00 annual\n"
      "  Total SEK: 1 subscription(s) · 2 seats · 100.00 monthly · 1200.00 annual\n"
      "  Total USD: 1 subscription(s) · 2 seats · 20.00 monthly · 240.00 annual\n");
  const auto json = nlohmann::json::parse(run({"--org", "all", "--format", "json", "costs"}).out);
  // Four rows from the first organization and two from the second, in one flat array; the last is
  // the second organization's SEK row.
  ASSERT_EQ(json.size(), 6U);
  EXPECT_EQ(json[5]["organization"], "Second Org");
  EXPECT_EQ(json[5]["organization_id"], 8);
  EXPECT_EQ(json[5]["currency"], "SEK");
}

// A customer without priced subscriptions has no row; a report without
// any says so.
TEST_F(CostsCommand, NothingPriced) {
  // The fixture has only subscriptions of status 1 and 2, so this filter matches none of them.
  const auto result = run({"costs", "--status", "expired"});
  EXPECT_EQ(result.out,
            "\n"
            "  Costs of expired subscriptions:\n"
            "\n"
            "  No priced subscription.\n");
  // The machine-readable forms stay parseable when empty: CSV keeps its header, JSON is an empty
  // array, and neither carries the sentence of the table.
  EXPECT_EQ(run({"--format", "csv", "costs", "--status", "expired"}).out,
            "Customer,CustomerID,Subscriptions,Seats,Monthly,Annual,Currency\n");
  EXPECT_EQ(run({"--format", "json", "costs", "--status", "expired"}).out, "[]\n");
}

// The full reports of ending and cancellable subscriptions carry the value
// at stake: one billing period at the seats, and at the seats the next term
// is scheduled with; their tables total it per currency.
TEST_F(CostsCommand, ValueAtStakeInTheFullReports) {
  auto& service = server.service();
  // Ten seats now and twelve in the next term, so 10 × 36.00 = 360.00 is at stake and 12 × 36.00 =
  // 432.00 at renewal.
  Subscription e3 = priced(11, "Microsoft 365 E3", 10, 36.0, 1);
  e3.next_term = NextTermInstructions{
      .quantity = 12, .term_duration = "P1M", .billing_cycle = std::nullopt, .product = std::nullopt};
  // Has no next term at all, so the renewal value falls back to the current seats and repeats
  // 360.00.
  Subscription power_bi = priced(12, "Power BI Pro", 3, 120.0, 2, std::nullopt, "EUR");
  Subscription visio = priced(13, "Visio Plan 2", 2, 30.0, 9, "USD");
  // A scheduled term without a quantity also keeps the current seats. The one-year term does not
  // scale the amount: the value remains one quarterly period of 2 × 30.00 = 60.00.
  visio.next_term = NextTermInstructions{.quantity = std::nullopt,
                                         .term_duration = "P1Y",
                                         .billing_cycle = std::nullopt,
                                         .product = std::nullopt};
  Subscription fee = priced(14, "Setup fee", 1, 100.0, 4);
  Subscription refund = priced(24, "Refund", 1, -5.0, 1);
  for (Subscription* s : {&e3, &power_bi, &visio, &fee, &refund})
    s->cancellation_allowed_until = "2025-06-02T12:00:00";
  // Reduces the data to one customer, and dropping customer 2's subscriptions keeps them from
  // turning up in either way of reading. Clearing the canned replies removes the refused listing,
  // so every run can be expected to succeed.
  service.set_customers({{1, "Contoso", "contoso.com"}});
  service.set_subscriptions(1, {e3, power_bi, visio, fee, refund});
  service.set_subscriptions(2, {});
  server.clear_replies();

  // One row ending per subscription, in the order they were set. All five share their end and
  // cancellation dates, so both commands list the same rows. The fee and the refund have no value,
  // but their currency is still given.
  const std::vector<std::string> values = {",360.00,12,P1M,432.00,EUR\n", ",360.00,,,360.00,EUR\n",
                                           ",60.00,,P1Y,60.00,USD\n", ",,,,,EUR\n", ",,,,,EUR\n"};
  // EUR adds 360.00 + 360.00 = 720.00 now and 432.00 + 360.00 = 792.00 at renewal; the refund does
  // not reduce either sum.
  constexpr auto k_summary =
      "  Value at stake EUR: 720.00 · at renewal 792.00\n"
      "  Value at stake USD: 60.00 · at renewal 60.00\n";
  constexpr auto k_refund =
      "  ⚠ Subscription 24 of customer Contoso (1) has the price -5.00; it is left out of the totals\n";
  for (const std::string command : {"expiring", "cancellable"}) {
    for (const bool bulk : {false, true}) {
      for (const std::string jobs : {"1", "8"}) {
        SCOPED_TRACE(command + (bulk ? " --bulk" : "") + " --jobs " + jobs);
        std::vector<std::string> args = {"--format", "csv", "subscriptions", command, "--full"};
        if (bulk) args.insert(args.begin(), "--bulk");
        const auto csv = run(args, jobs);
        EXPECT_EQ(csv.status, 0) << csv.err;
        EXPECT_TRUE(csv.out.substr(0, csv.out.find('\n'))
                        .ends_with(",Value,NextSeats,NextTerm,ValueAtRenewal,Currency"))
            << csv.out;
        // Walks the rows after the header, checking only their ends, because the leading columns
        // belong to the underlying report.
        std::size_t at = csv.out.find('\n') + 1;
        for (const std::string& tail : values) {
          const std::size_t end = csv.out.find('\n', at) + 1;
          EXPECT_TRUE(csv.out.substr(at, end - at).ends_with(tail)) << csv.out.substr(at, end - at);
          at = end;
        }
        // The refund's warning closes the error stream: unlike the cost report, these reports add
        // no count of unpriced subscriptions, although the setup fee is one.
        EXPECT_TRUE(csv.err.ends_with(k_refund)) << csv.err;
        // Removes the two words of the CSV format option, which sit behind --bulk when that is
        // present, so the same command is run again as a table.
        args.erase(args.begin() + (bulk ? 1 : 0), args.begin() + (bulk ? 3 : 2));
        const auto table = run(args, jobs);
        EXPECT_TRUE(table.out.ends_with(k_summary)) << table.out;
        EXPECT_NE(table.out.find("  Value  NextSeats  NextTerm  ValueAtRenewal  Currency\n"),
                  std::string::npos)
            << table.out;
      }
    }
  }
  const auto json =
      nlohmann::json::parse(run({"--format", "json", "subscriptions", "cancellable", "--full"}).out);
  ASSERT_EQ(json.size(), 5U);
  EXPECT_EQ(json[0]["value"], 360.0);
  EXPECT_EQ(json[0]["next_seats"], 12);
  EXPECT_EQ(json[0]["next_term"], "P1M");
  EXPECT_EQ(json[0]["value_at_renewal"], 432.0);
  EXPECT_EQ(json[0]["currency"], "EUR");
  // An unpriced subscription gives null and not 0, so a reader can tell it from a free one.
  EXPECT_EQ(json[3]["value"], nullptr);
  EXPECT_EQ(json[3]["value_at_renewal"], nullptr);
  // Without --full the cancellable report has none of it.
  const auto plain = run({"--format", "json", "subscriptions", "cancellable"});
  // Searching for the bare word covers both value keys at once.
  EXPECT_EQ(plain.out.find("value"), std::string::npos);
  // The bad price is not reported either when the report shows no values.
  EXPECT_EQ(plain.err.find("left out of the totals"), std::string::npos);
}

}  // namespace
}  // namespace tarvik
