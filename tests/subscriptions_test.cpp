/*
 * Tests the subscription listing and the expiring-subscriptions report at two levels. The renderer
 * tests build values in memory, print them to a string stream and compare the complete text for
 * nearly all cases, so spacing, column order and wording are part of the contract. The command
 * tests run the same output through a fake server and a pinned clock, and also check the outcome
 * string, the progress and warning text, and how many requests were made. Helpers that build
 * subscriptions and entries serve both levels, and some command tests take their expected output
 * from the renderers pinned earlier.
 */
#include "report/subscriptions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"
#include "report/customers.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

using testing::sample_subscriptions;

// Sets nothing but the id, so each optional field stays empty. Tests rely on this to reach the
// fallbacks for absent values, such as "(unknown)" for the product and "unknown" for the status.
Subscription subscription(std::uint64_t id) {
  Subscription s;
  s.id = id;
  return s;
}

// Collects the printed bytes in memory. The command tests also use this as their source of
// expected output, so a change in the renderer shows up in the exact-text tests and not there.
std::string render(const std::vector<Subscription>& subscriptions, OutputFormat format) {
  std::ostringstream out;
  print_subscriptions(out, subscriptions, format);
  return out.str();
}

// The sample rows cover singular and plural seats, a negative count, an absent count and a name
// too long for its column. The total is 25 + 1 + 0 - 2 + 1234567 = 1234591, so negative seats are
// subtracted and the absent count adds nothing. Subscription 103 is a trial whose cut-off name
// shows no marker, yet the summary still counts it among the 2 trials.
TEST(PrintSubscriptions, Table) {
  const std::string expected =
      "  Product                               Seats   Status      Billing   Ends\n"
      "  ───────                               ─────   ──────      ───────   ────\n"
      "  Microsoft 365 E3                      25 seats  active      monthly   2025-03-31\n"
      "  Teams Essentials [TRIAL]              1 seat  suspended   none      2025-04-30\n"
      "  Dynamics 365 Business Central, Esse…  0 seats  deleted     one-time  —\n"
      "  Ωmega Ünïcode Plän \"Pro\"              -2 seats  expired     annual    31.03.2025\n"
      "  (unknown)                             —       unknown     —         —\n"
      "  Exchange Online (Plan 1)              1234567 seats  active      biennial  2025-05-15\n"
      "\n"
      "  6 subscription(s) · 2 active · 1234591 total seats · 2 trial(s)\n";
  EXPECT_EQ(render(sample_subscriptions(), OutputFormat::Table), expected);
  // The print function has no spreadsheet form of its own: asked for Ods, it writes the same text
  // as for Table.
  EXPECT_EQ(render(sample_subscriptions(), OutputFormat::Ods), expected);
}

// CSV keeps the full product name and drops the trial marker, which has its own column. A field
// with a comma is quoted, and a quote inside a field is doubled. Absent values differ by column:
// the seat count is left blank, IsTrial reads "no", while billing and end date print a dash.
TEST(PrintSubscriptions, Csv) {
  EXPECT_EQ(render(sample_subscriptions(), OutputFormat::Csv),
            "SubscriptionId,Product,Quantity,Status,IsTrial,Billing,EndDate\n"
            "101,Microsoft 365 E3,25,active,no,monthly,2025-03-31\n"
            "102,Teams Essentials,1,suspended,yes,none,2025-04-30\n"
            "103,\"Dynamics 365 Business Central, Essentials\",0,deleted,yes,one-time,—\n"
            "104,\"Ωmega Ünïcode Plän \"\"Pro\"\"\",-2,expired,no,annual,31.03.2025\n"
            "105,(unknown),,unknown,no,—,—\n"
            "106,Exchange Online (Plan 1),1234567,active,no,biennial,2025-05-15\n");
}

// Keys come out in alphabetical order. Number and flag fields that are absent become null, but
// name, status, billing_cycle and end_date keep their display text, so a missing end date is the
// string "—" and not null. An unset trial flag is null here although the CSV prints "no" for it.
// The status code is given beside its label, for example 32 with "expired".
TEST(PrintSubscriptions, Json) {
  const auto all = sample_subscriptions();
  EXPECT_EQ(render({all[0], all[1], all[3], all[4]}, OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"auto_renew\": true,\n"
            "    \"billing_cycle\": \"monthly\",\n"
            "    \"customer_tenant_id\": 7,\n"
            "    \"end_date\": \"2025-03-31\",\n"
            "    \"id\": 101,\n"
            "    \"is_trial\": false,\n"
            "    \"name\": \"Microsoft 365 E3\",\n"
            "    \"quantity\": 25,\n"
            "    \"sales_price\": 12.0,\n"
            "    \"status\": \"active\",\n"
            "    \"status_code\": 1,\n"
            "    \"term_duration\": \"P1Y\"\n"
            "  },\n"
            "  {\n"
            "    \"auto_renew\": null,\n"
            "    \"billing_cycle\": \"none\",\n"
            "    \"customer_tenant_id\": null,\n"
            "    \"end_date\": \"2025-04-30\",\n"
            "    \"id\": 102,\n"
            "    \"is_trial\": true,\n"
            "    \"name\": \"Teams Essentials\",\n"
            "    \"quantity\": 1,\n"
            "    \"sales_price\": 3.75,\n"
            "    \"status\": \"suspended\",\n"
            "    \"status_code\": 2,\n"
            "    \"term_duration\": null\n"
            "  },\n"
            "  {\n"
            "    \"auto_renew\": null,\n"
            "    \"billing_cycle\": \"annual\",\n"
            "    \"customer_tenant_id\": null,\n"
            "    \"end_date\": \"31.03.2025\",\n"
            "    \"id\": 104,\n"
            "    \"is_trial\": null,\n"
            "    \"name\": \"Ωmega Ünïcode Plän \\\"Pro\\\"\",\n"
            "    \"quantity\": -2,\n"
            "    \"sales_price\": null,\n"
            "    \"status\": \"expired\",\n"
            "    \"status_code\": 32,\n"
            "    \"term_duration\": null\n"
            "  },\n"
            "  {\n"
            "    \"auto_renew\": null,\n"
            "    \"billing_cycle\": \"—\",\n"
            "    \"customer_tenant_id\": null,\n"
            "    \"end_date\": \"—\",\n"
            "    \"id\": 105,\n"
            "    \"is_trial\": null,\n"
            "    \"name\": \"(unknown)\",\n"
            "    \"quantity\": null,\n"
            "    \"sales_price\": null,\n"
            "    \"status\": \"unknown\",\n"
            "    \"status_code\": null,\n"
            "    \"term_duration\": null\n"
            "  }\n"
            "]\n");
}

// With no rows the table still prints its headings and a summary, and the trial part of the
// summary is left out when there are no trials. CSV is reduced to its header line and JSON to an
// empty array, so output meant for programs stays parseable.
TEST(PrintSubscriptions, NoSubscriptions) {
  EXPECT_EQ(render({}, OutputFormat::Table),
            "  Product                               Seats   Status      Billing   Ends\n"
            "  ───────                               ─────   ──────      ───────   ────\n"
            "\n"
            "  0 subscription(s) · 0 active · 0 total seats\n");
  EXPECT_EQ(render({}, OutputFormat::Csv),
            "SubscriptionId,Product,Quantity,Status,IsTrial,Billing,EndDate\n");
  EXPECT_EQ(render({}, OutputFormat::Json), "[]\n");
}

// The largest signed 64-bit count plus 1 is 9223372036854775808, one more than that type can hold.
// Adding the seats up in a plain signed 64-bit integer would overflow, which is undefined
// behaviour in C++, so the total needs a wider or otherwise guarded sum.
TEST(PrintSubscriptions, SeatTotalDoesNotOverflow) {
  auto a = subscription(1);
  a.quantity = std::numeric_limits<std::int64_t>::max();
  auto b = subscription(2);
  b.quantity = 1;
  const auto table = render({a, b}, OutputFormat::Table);
  // Looks for the summary line alone, since the rows do not matter here; the whole table is
  // printed if the search fails.
  EXPECT_NE(table.find("  2 subscription(s) · 0 active · 9223372036854775808 total seats\n"),
            std::string::npos)
      << table;
}

// Builds an entry from the two dates that ordering and display depend on. Either date may be left
// out: the commitment end date stands in when the end date is absent, and the tests use entries
// with one, the other or neither.
ExpiringEntry entry(std::string customer, std::uint64_t id, std::optional<std::string> end_date,
                    std::optional<std::string> commitment_end_date = std::nullopt) {
  ExpiringEntry e{std::move(customer), subscription(id)};
  e.subscription.end_date = std::move(end_date);
  e.subscription.commitment_end_date = std::move(commitment_end_date);
  return e;
}

// Dates are compared as text, so "2025-06-01T00:00:00.5" follows "2025-06-01T00:00:00" because it
// is the longer string with the same beginning. Entries with equal text keep the order they came
// in.
TEST(SortExpiring, OrdersByEndDateTextAndKeepsTies) {
  std::vector<ExpiringEntry> entries = {
      entry("Contoso", 1, "2025-06-01T00:00:00"),   entry("Zeta", 6, std::nullopt),
      entry("Fabrikam", 2, "2025-05-31T23:00:00Z"), entry("Contoso", 3, std::nullopt, "2025-06-01T00:00:00"),
      entry("Zeta", 7, "9999-01-01T00:00:00"),      entry("Fabrikam", 4, "2025-06-01T00:00:00"),
      entry("Alpha", 5, "2025-06-01T00:00:00.5"),   entry("Alpha", 8, "2025-06-01T00:00:00"),
  };
  // Id 2 is earliest. Ids 1, 3, 4 and 8 share one text, id 3 through its commitment end date, and
  // keep their input order; customer names play no part, or Alpha's id 8 would lead them. Id 5
  // follows with its fraction. Id 6 has neither date and lands after the 2025 dates but before id
  // 7 in year 9999.
  sort_expiring(entries);
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.subscription.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 1, 3, 4, 8, 5, 6, 7}));

  // Enough ties that an unstable sort would reorder them.
  entries.clear();
  std::vector<std::uint64_t> expected_ids;
  // Even ids get the July date and odd ids the June date, so the sort must bring 1, 3, 5 up to 63
  // to the front and then 0, 2, 4 up to 62, each half of 32 ties still in rising order.
  for (std::uint64_t id = 0; id < 64; ++id) {
    entries.push_back(entry("C", id, id % 2 == 0 ? "2025-07-01T00:00:00" : "2025-06-01T00:00:00"));
  }
  for (std::uint64_t id = 1; id < 64; id += 2) expected_ids.push_back(id);
  for (std::uint64_t id = 0; id < 64; id += 2) expected_ids.push_back(id);
  sort_expiring(entries);
  ids.clear();
  for (const auto& e : entries) ids.push_back(e.subscription.id);
  EXPECT_EQ(ids, expected_ids);
}

// Sorted entries: a multi-byte and an over-long customer name, a product
// known only by its part number, a trial without its marker, seat counts
// absent, 1, negative and 0, and statuses deleted, suspended, none, expired.
std::vector<ExpiringEntry> expiring_fixture() {
  // Each entry below is assigned afresh from entry() before its fields are set, so nothing carries
  // over from the one before; the trial flag of id 12, for instance, does not reach id 13.
  // push_back copies, which leaves e free for reuse.
  std::vector<ExpiringEntry> entries;
  auto e = entry("Contoso", 11, "2025-06-15T00:00:00");
  e.subscription.name = "Microsoft 365 E3";
  e.subscription.quantity = 25;
  e.subscription.status = 1;
  entries.push_back(e);

  e = entry("(unknown)", 12, std::nullopt, "2025-06-20T00:00:00Z");
  // With no name on the subscription, the second field of the product reference is what the
  // reports print as the product. The end date is absent too, so the date shown must come from the
  // commitment end date.
  e.subscription.product = ProductReference{std::nullopt, "CFQ7TTC0LH18", std::nullopt, std::nullopt};
  e.subscription.status = 3;
  e.subscription.is_trial = true;
  entries.push_back(e);

  e = entry("Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ", 13, "2025-07-15T13:00:00");
  e.subscription.name = "Dynamics 365 Business Central Essentials Plus";
  e.subscription.quantity = 1;
  e.subscription.status = 2;
  entries.push_back(e);

  // The comma in the customer and the quotes in the product force both kinds of CSV quoting in a
  // single row. The status is left unset and must read "unknown".
  e = entry("Fabrikam, Inc.", 14, "2025-07-15T13:00:00.5");
  e.subscription.name = "Visio \"Plan 2\"";
  e.subscription.quantity = -3;
  entries.push_back(e);

  // Has neither a name nor a product reference, so the product falls through to "(unknown)". The
  // zero seat count must print as 0, unlike the absent count of id 12, which is a dash in the
  // table, blank in CSV and null in JSON.
  e = entry("Long Customer Name Over Twenty-Five", 15, "2025-07-15T13:00:00+02:00");
  e.subscription.quantity = 0;
  e.subscription.status = 32;
  entries.push_back(e);
  return entries;
}

// The number of days affects the wording of the table only; the entries are printed as given,
// without being filtered against it.
std::string render_expiring(const std::vector<ExpiringEntry>& entries, std::uint64_t days,
                            OutputFormat format) {
  std::ostringstream out;
  print_expiring(out, entries, days, format);
  return out.str();
}

// Seats are bare numbers here, and the trial entry carries no marker. Names are cut by encoded
// length but padded by characters: "Long Customer Name Over " keeps 24 bytes, while the Greek name
// stops after 17 characters because they already take 23 bytes and the next letter needs 2. A cut
// must not split a character, and the columns after it must still line up.
TEST(PrintExpiring, Table) {
  const std::string expected =
      "\n"
      "  Subscriptions expiring within 30 days:\n"
      "\n"
      "  Customer                   Product                              Seats   Status      Expires\n"
      "  ────────                   ───────                              ─────   ──────      ───────\n"
      "  Contoso                    Microsoft 365 E3                     25      active      ⚠ 2025-06-15\n"
      "  (unknown)                  CFQ7TTC0LH18                         —       deleted     ⚠ 2025-06-20\n"
      "  Ωmega Ünïcode Αθή…         Dynamics 365 Business Central Esse…  1       suspended   ⚠ 2025-07-15\n"
      "  Fabrikam, Inc.             Visio \"Plan 2\"                       -3      unknown     ⚠ 2025-07-15\n"
      "  Long Customer Name Over …  (unknown)                            0       expired     ⚠ 2025-07-15\n"
      "\n"
      "  ⚠ 5 subscription(s) expiring within 30 days\n";
  EXPECT_EQ(render_expiring(expiring_fixture(), 30, OutputFormat::Table), expected);
  EXPECT_EQ(render_expiring(expiring_fixture(), 30, OutputFormat::Ods), expected);
}

// Names are written in full, without the table's cuts. Each date is reduced to its first ten
// characters, so the offset in "2025-07-15T13:00:00+02:00" does not shift the day.
TEST(PrintExpiring, Csv) {
  EXPECT_EQ(render_expiring(expiring_fixture(), 30, OutputFormat::Csv),
            "Customer,SubscriptionId,Product,Seats,Status,EndDate\n"
            "Contoso,11,Microsoft 365 E3,25,active,2025-06-15\n"
            "(unknown),12,CFQ7TTC0LH18,,deleted,2025-06-20\n"
            "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,13,Dynamics 365 Business Central Essentials "
            "Plus,1,suspended,2025-07-15\n"
            "\"Fabrikam, Inc.\",14,\"Visio \"\"Plan 2\"\"\",-3,unknown,2025-07-15\n"
            "Long Customer Name Over Twenty-Five,15,(unknown),0,expired,2025-07-15\n");
}

// Quantities stay numbers, including 0 and -3, and only the absent one is null. A missing status
// or product appears as its display text and not as null.
TEST(PrintExpiring, Json) {
  EXPECT_EQ(render_expiring(expiring_fixture(), 30, OutputFormat::Json),
            "[\n"
            "  {\n"
            "    \"customer\": \"Contoso\",\n"
            "    \"end_date\": \"2025-06-15\",\n"
            "    \"product\": \"Microsoft 365 E3\",\n"
            "    \"quantity\": 25,\n"
            "    \"status\": \"active\",\n"
            "    \"subscription_id\": 11\n"
            "  },\n"
            "  {\n"
            "    \"customer\": \"(unknown)\",\n"
            "    \"end_date\": \"2025-06-20\",\n"
            "    \"product\": \"CFQ7TTC0LH18\",\n"
            "    \"quantity\": null,\n"
            "    \"status\": \"deleted\",\n"
            "    \"subscription_id\": 12\n"
            "  },\n"
            "  {\n"
            "    \"customer\": \"Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ\",\n"
            "    \"end_date\": \"2025-07-15\",\n"
            "    \"product\": \"Dynamics 365 Business Central Essentials Plus\",\n"
            "    \"quantity\": 1,\n"
            "    \"status\": \"suspended\",\n"
            "    \"subscription_id\": 13\n"
            "  },\n"
            "  {\n"
            "    \"customer\": \"Fabrikam, Inc.\",\n"
            "    \"end_date\": \"2025-07-15\",\n"
            "    \"product\": \"Visio \\\"Plan 2\\\"\",\n"
            "    \"quantity\": -3,\n"
            "    \"status\": \"unknown\",\n"
            "    \"subscription_id\": 14\n"
            "  },\n"
            "  {\n"
            "    \"customer\": \"Long Customer Name Over Twenty-Five\",\n"
            "    \"end_date\": \"2025-07-15\",\n"
            "    \"product\": \"(unknown)\",\n"
            "    \"quantity\": 0,\n"
            "    \"status\": \"expired\",\n"
            "    \"subscription_id\": 15\n"
            "  }\n"
            "]\n");
}

// The table replaces its headings and rows with a single message line when there is nothing to
// list, unlike the plain subscription listing, which keeps its headings.
TEST(PrintExpiring, NoEntries) {
  EXPECT_EQ(render_expiring({}, 7, OutputFormat::Table),
            "\n"
            "  Subscriptions expiring within 7 days:\n"
            "\n"
            "  ✅ No subscriptions expiring within 7 days.\n");
  EXPECT_EQ(render_expiring({}, 7, OutputFormat::Csv),
            "Customer,SubscriptionId,Product,Seats,Status,EndDate\n");
  EXPECT_EQ(render_expiring({}, 7, OutputFormat::Json), "[]\n");
}

using testing::k_incomplete;

// Command tests pin the clock at 2025-06-15 12:00:00 UTC.
class SubscriptionCommands : public testing::ReportCommandTest {
 protected:
  SubscriptionCommands() {
    now_ = std::chrono::sys_days{std::chrono::year{2025} / 6 / 15} + std::chrono::hours{12};
  }
};

// Runs the command once per output format and expects exactly what the renderer gives for the same
// list, so the command may not sort or filter. The progress line goes to the error stream in each
// format, which keeps the standard output parseable.
TEST_F(SubscriptionCommands, ListPrintsTheCustomersSubscriptionsInApiOrder) {
  const auto all = sample_subscriptions();
  server_.service().set_subscriptions(9, all);
  const auto list = [](ReportContext& ctx) { return subscriptions_list(ctx, 9); };
  for (const auto format : testing::k_all_formats) {
    ASSERT_EQ(run(format, list), "ok");
    EXPECT_EQ(out_.str(), render(all, format));
    EXPECT_EQ(err_.str(), "  Fetching subscriptions for customer 9...\n");
  }
}

// An empty listing is the answer for a customer of this organization; for a
// customer of another organization, or of none, it is an error, as
// `customers show` makes it. The customer is read only when the listing is
// empty.
TEST_F(SubscriptionCommands, AnEmptyListIsCheckedAgainstTheCustomer) {
  // These names take precedence in the error message: customer 327641's own reference says
  // "Sverige", but the message must use the longer name from this list. Organization 777 is
  // missing from it and has no name in the reference either, so that message gives the number
  // alone.
  server_.service().set_organizations(
      {{1, "Nordlys IT Partner AS"}, {54121, "Nordlys IT Partner Sverige AB"}});
  server_.service().set_customers({
      CustomerTenant{
          .id = 9, .name = "Own", .domain = std::nullopt, .organization = ObjectReference{1, "Nordlys"}},
      CustomerTenant{.id = 327641,
                     .name = "Other",
                     .domain = std::nullopt,
                     .organization = ObjectReference{54121, "Sverige"}},
      CustomerTenant{.id = 8,
                     .name = "Unlisted org",
                     .domain = std::nullopt,
                     .organization = ObjectReference{777, std::nullopt}},
      CustomerTenant{.id = 6, .name = "No org", .domain = std::nullopt},
  });
  server_.service().set_subscriptions(6, {});
  const std::string empty_table =
      "  Product                               Seats   Status      Billing   Ends\n"
      "  ───────                               ─────   ──────      ───────   ────\n"
      "\n"
      "  0 subscription(s) · 0 active · 0 total seats\n";
  // Customer 9 belongs to the own organization and customer 6 has no organization recorded; both
  // count as a valid empty listing. Customers 327641 and 8 belong elsewhere, and 999 does not
  // exist, so its 404 comes from reading the customer. An empty out marks the cases that must fail
  // without printing a table.
  const struct {
    std::uint64_t customer;
    std::string outcome;
    std::string out;
    std::size_t customer_requests;
  } cases[] = {
      {9, "ok", empty_table, 1},
      {6, "ok", empty_table, 1},
      {327641,
       "Customer 327641 belongs to organization 54121 (Nordlys IT Partner Sverige AB); use --org 54121 or "
       "--org all",
       "", 1},
      {8, "Customer 8 belongs to organization 777; use --org 777 or --org all", "", 1},
      {999, "HTTP 404 Not Found — {\"Message\":\"Customer tenant not found.\"}", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.customer);
    // The request count keeps growing over the whole test, so each case compares against the value
    // taken just before its run. The difference must also be read before customers_show runs
    // below, since that command makes requests of its own.
    const std::size_t before = requests_to("/api/v1/customertenants/");
    EXPECT_EQ(
        run(OutputFormat::Table, [&](ReportContext& ctx) { return subscriptions_list(ctx, c.customer); }),
        c.outcome);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(requests_to("/api/v1/customertenants/") - before, c.customer_requests);

    // Ties the two commands together: a customer refused by the listing must be refused by
    // customers_show with the same message, and one accepted must be accepted there too.
    const std::string shown_outcome = c.out.empty() ? c.outcome : "ok";
    EXPECT_EQ(run(OutputFormat::Table, [&](ReportContext& ctx) { return customers_show(ctx, c.customer); }),
              shown_outcome);
    if (c.out.empty()) {
      EXPECT_EQ(out_.str(), "");
    } else {
      // Compares only the ending, because the customer details printed above it are not the
      // subject here.
      EXPECT_TRUE(out_.str().ends_with("  No subscriptions found.\n")) << out_.str();
    }
  }
  // A listing with subscriptions costs no read of the customer.
  server_.service().set_subscriptions(327641, {subscription(71)});
  const std::size_t before = requests_to("/api/v1/customertenants/");
  EXPECT_EQ(run(OutputFormat::Csv, [](ReportContext& ctx) { return subscriptions_list(ctx, 327641); }), "ok");
  EXPECT_EQ(requests_to("/api/v1/customertenants/"), before);
}

TEST_F(SubscriptionCommands, ListFailsWithTheApiErrorAndPrintsNothing) {
  // The canned reply takes the place of the service's answer for this one address. The failure
  // must be reported as the outcome, and no headings may have been written by then.
  server_.set_reply(subscriptions_target(9), testing::Reply{500, "boom"});
  const auto result = run(OutputFormat::Table, [](ReportContext& ctx) { return subscriptions_list(ctx, 9); });
  EXPECT_EQ(result, "HTTP 500 Internal Server Error — boom");
  EXPECT_EQ(out_.str(), "");
}

// Takes the fields that appear in the plain report, in roughly the order of its columns. Renewal,
// term and cancellation details are left empty and filled in separately by the tests that need
// them.
Subscription expiring_sub(std::uint64_t id, std::optional<std::string> name,
                          std::optional<std::int64_t> quantity, std::optional<std::int32_t> status,
                          std::optional<std::string> end_date,
                          std::optional<std::string> commitment_end_date = std::nullopt) {
  auto s = subscription(id);
  s.name = std::move(name);
  s.quantity = quantity;
  s.status = status;
  s.end_date = std::move(end_date);
  s.commitment_end_date = std::move(commitment_end_date);
  return s;
}

class ExpiringCommand : public SubscriptionCommands {
 protected:
  // Five customers; the third one's subscriptions cannot be read. The end
  // dates probe the window's edges against the pinned clock.
  ExpiringCommand() {
    auto& service = server_.service();
    service.set_customers({
        {1, "Contoso", "contoso.com"},
        {2, std::nullopt, std::nullopt},
        {3, "Fabrikam, Inc.", "fabrikam.com"},
        {4, "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ", "omega.gr"},
        {5, "Northwind", "northwind.com"},
    });
    // The distance from the clock is counted in whole days, cut toward zero. Twelve and 23 hours
    // past both give 0 and are listed, while 25 hours past gives -1 and is not. Thirty days and
    // one hour gives 30 and is listed; 31 days is not. Year 9999 is dropped silently, whereas
    // "15.06.2025" cannot be read and causes a warning. Status does not filter: the deleted id 12
    // is listed.
    subscriptions_[1] = {
        expiring_sub(11, "Microsoft 365 E3", 25, 1, "2025-06-15T00:00:00"),  // 12 hours past
        expiring_sub(12, "Visio Plan 2", 3, 3, "2025-06-14T13:00:00"),       // 23 hours past, deleted
        expiring_sub(13, "Project Plan 3", 1, 1, "2025-06-14T11:00:00"),     // 25 hours past
        expiring_sub(14, "Teams Essentials", 1, 1, "9999-12-31T00:00:00"),
        expiring_sub(15, "Power BI Pro", 1, 2, std::nullopt, "2025-07-15T13:00:00"),  // 30 days and an hour
        expiring_sub(16, "Defender for Endpoint", 1, 1, "2025-07-16T12:00:00"),       // 31 days
        expiring_sub(17, "Bad date", 1, 1, "15.06.2025"),
    };
    auto trial = expiring_sub(21, "Exchange Online (Plan 1)", std::nullopt, 1, "2025-06-15T00:00:00");
    trial.is_trial = true;
    // Customer 2 has no name, so this row appears under "(unknown)". Its date is the same as that
    // of ids 11 and 51, which makes a three-way tie that must keep the order of the customers.
    subscriptions_[2] = {trial};
    subscriptions_[4] = {
        expiring_sub(41, "Dynamics 365 Business Central Essentials Plus", -2, 32, "2025-06-20T00:00:00Z"),
        expiring_sub(42, std::nullopt, 0, std::nullopt, "2025-06-14T23:00:00"),
    };
    subscriptions_[5] = {expiring_sub(51, "Microsoft 365 E5", 10, 1, "2025-06-15T00:00:00")};
    // What only the full report shows: renewal, term and the cancellation
    // deadline, in the API's forms, past, in year 9999 or not a date.
    auto& e3 = subscriptions_[1][0];
    e3.auto_renew_enabled = true;
    e3.term_duration = "P1Y";
    // Normalized to UTC, 13:55 at +01:00 becomes 12:55, and the fraction is dropped, giving
    // "2025-06-16T12:55:00Z".
    e3.cancellation_allowed_until = "2025-06-16T13:55:00.37+01:00";
    auto& power_bi = subscriptions_[1][4];
    power_bi.auto_renew_enabled = false;
    power_bi.term_duration = "P1M";
    power_bi.cancellation_allowed_until = "not a date";
    subscriptions_[4][0].cancellation_allowed_until = "9999-12-31T00:00:00";
    // A space in place of the T and a missing zone are accepted, and the time is taken as UTC. The
    // deadline already lies before the pinned clock but is still reported, unlike the year 9999
    // and unreadable ones, which are left blank.
    subscriptions_[5][0].cancellation_allowed_until = "2025-06-10 23:59:59.000";
    for (const auto& [customer, subscriptions] : subscriptions_)
      service.set_subscriptions(customer, subscriptions);
    // Makes one customer fail while the others succeed. The report must carry on, warn about the
    // skipped customer and end with the incomplete outcome instead of "ok".
    server_.set_reply(subscriptions_target(3), testing::Reply{500, "boom"});
  }

  // Expected for plain and full reports in each format tested. The warning for the unreadable date
  // names the customer, product and subscription id so that the record can be found.
  static constexpr auto k_err =
      "  Fetching all customers...\n"
      "  ⚠ Skipped customer Fabrikam, Inc. (3): HTTP 500 Internal Server Error — boom\n"
      "  ⚠ 1 subscription(s) have an end date that cannot be read: Contoso — Bad date (sub 17)\n";

  // Runs the report over 30 days, the window that the fixture's dates are built around.
  std::string expiring(OutputFormat format, bool full = false) {
    return run(format, [=](ReportContext& ctx) { return subscriptions_expiring(ctx, 30, {.full = full}); });
  }

  // Returns the entries the 30-day report lists, in its order: each
  // subscription under the name its customer shows.
  std::vector<ExpiringEntry> listed() const {
    const std::string omega = "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ";
    const std::pair<std::string, std::uint64_t> order[] = {
        {"Contoso", 12},   {omega, 42}, {"Contoso", 11}, {"(unknown)", 21},
        {"Northwind", 51}, {omega, 41}, {"Contoso", 15}};
    std::vector<ExpiringEntry> entries;
    // Looks each id up across the customers' lists, which works because the ids are unique in the
    // fixture. The names come from the table above and not from the customer records, since
    // customer 2 has none and must show as "(unknown)".
    for (const auto& [customer, id] : order) {
      for (const auto& [customer_id, subscriptions] : subscriptions_) {
        for (const auto& s : subscriptions) {
          if (s.id == id) entries.push_back({customer, s});
        }
      }
    }
    return entries;
  }

  std::map<std::uint64_t, std::vector<Subscription>> subscriptions_;  // by customer
};

// The rows are in date order across customers, not grouped by customer: Contoso appears three
// times with others in between. The report is printed in full even though the outcome says it is
// incomplete.
TEST_F(ExpiringCommand, Table) {
  const std::string expected =
      "\n"
      "  Subscriptions expiring within 30 days:\n"
      "\n"
      "  Customer                   Product                              Seats   Status      Expires\n"
      "  ────────                   ───────                              ─────   ──────      ───────\n"
      "  Contoso                    Visio Plan 2                         3       deleted     ⚠ 2025-06-14\n"
      "  Ωmega Ünïcode Αθή…         (unknown)                            0       unknown     ⚠ 2025-06-14\n"
      "  Contoso                    Microsoft 365 E3                     25      active      ⚠ 2025-06-15\n"
      "  (unknown)                  Exchange Online (Plan 1)             —       active      ⚠ 2025-06-15\n"
      "  Northwind                  Microsoft 365 E5                     10      active      ⚠ 2025-06-15\n"
      "  Ωmega Ünïcode Αθή…         Dynamics 365 Business Central Esse…  -2      expired     ⚠ 2025-06-20\n"
      "  Contoso                    Power BI Pro                         1       suspended   ⚠ 2025-07-15\n"
      "\n"
      "  ⚠ 7 subscription(s) expiring within 30 days\n";
  EXPECT_EQ(expiring(OutputFormat::Table), k_incomplete);
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(err_.str(), k_err);
}

TEST_F(ExpiringCommand, Csv) {
  EXPECT_EQ(expiring(OutputFormat::Csv), k_incomplete);
  EXPECT_EQ(out_.str(),
            "Customer,SubscriptionId,Product,Seats,Status,EndDate\n"
            "Contoso,12,Visio Plan 2,3,deleted,2025-06-14\n"
            "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,42,(unknown),0,unknown,2025-06-14\n"
            "Contoso,11,Microsoft 365 E3,25,active,2025-06-15\n"
            "(unknown),21,Exchange Online (Plan 1),,active,2025-06-15\n"
            "Northwind,51,Microsoft 365 E5,10,active,2025-06-15\n"
            "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,41,Dynamics 365 Business Central Essentials "
            "Plus,-2,expired,2025-06-20\n"
            "Contoso,15,Power BI Pro,1,suspended,2025-07-15\n");
  EXPECT_EQ(err_.str(), k_err);
}

// The expiring renderer's tests pin the JSON of such entries.
TEST_F(ExpiringCommand, Json) {
  EXPECT_EQ(expiring(OutputFormat::Json), k_incomplete);
  EXPECT_EQ(out_.str(), render_expiring(listed(), 30, OutputFormat::Json));
  EXPECT_EQ(err_.str(), k_err);
}

// The full report is the plain one with columns added after its own.
TEST_F(ExpiringCommand, FullAddsColumnsAfterThePlainOnes) {
  EXPECT_EQ(expiring(OutputFormat::Csv), k_incomplete);
  // Copied because the next run replaces the captured output.
  const std::string plain_csv = out_.str();
  EXPECT_EQ(expiring(OutputFormat::Csv, true), k_incomplete);
  // An absent auto-renew flag prints "no", the same as one set to false; JSON keeps them apart.
  // DaysLeft uses the same whole-day count as the window: from noon on June 15 to midnight on June
  // 20 is four and a half days, so id 41 shows 4.
  EXPECT_EQ(
      out_.str(),
      "Customer,SubscriptionId,Product,Seats,Status,EndDate,CustomerID,SubID,AutoRenew,Term,DaysLeft,"
      "CancelBy,Value,NextSeats,NextTerm,ValueAtRenewal,Currency\n"
      "Contoso,12,Visio Plan 2,3,deleted,2025-06-14,1,12,no,,0,,,,,,\n"
      "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,42,(unknown),0,unknown,2025-06-14,4,42,no,,0,,,,,,\n"
      "Contoso,11,Microsoft 365 E3,25,active,2025-06-15,1,11,yes,P1Y,0,2025-06-16T12:55:00Z,,,,,\n"
      "(unknown),21,Exchange Online (Plan 1),,active,2025-06-15,2,21,no,,0,,,,,,\n"
      "Northwind,51,Microsoft 365 E5,10,active,2025-06-15,5,51,no,,0,2025-06-10T23:59:59Z,,,,,\n"
      "Ωmega Ünïcode Αθήνα Συμβουλευτική ΑΕ,41,Dynamics 365 Business Central Essentials Plus,-2,expired,"
      "2025-06-20,4,41,no,,4,,,,,,\n"
      "Contoso,15,Power BI Pro,1,suspended,2025-07-15,1,15,no,P1M,30,,,,,,\n");
  std::istringstream plain_lines(plain_csv);
  std::istringstream full_lines(out_.str());
  // The header is compared along with the rows. The loop ends with the shorter text, so it does
  // not check the number of lines; the exact comparison above does that.
  for (std::string plain, full; std::getline(plain_lines, plain) && std::getline(full_lines, full);)
    EXPECT_TRUE(full.starts_with(plain + ",")) << full;
  EXPECT_EQ(err_.str(), k_err);

  EXPECT_EQ(expiring(OutputFormat::Json), k_incomplete);
  const auto plain_json = nlohmann::json::parse(out_.str());
  EXPECT_EQ(expiring(OutputFormat::Json, true), k_incomplete);
  auto full_json = nlohmann::json::parse(out_.str());
  EXPECT_NE(out_.str().find("  {\n"
                            "    \"auto_renew\": true,\n"
                            "    \"cancel_by\": \"2025-06-16T12:55:00Z\",\n"
                            "    \"currency\": null,\n"
                            "    \"customer\": \"Contoso\",\n"
                            "    \"customer_id\": 1,\n"
                            "    \"days_left\": 0,\n"
                            "    \"end_date\": \"2025-06-15\",\n"
                            "    \"next_seats\": null,\n"
                            "    \"next_term\": null,\n"
                            "    \"product\": \"Microsoft 365 E3\",\n"
                            "    \"quantity\": 25,\n"
                            "    \"status\": \"active\",\n"
                            "    \"subscription_id\": 11,\n"
                            "    \"term\": \"P1Y\",\n"
                            "    \"value\": null,\n"
                            "    \"value_at_renewal\": null\n"
                            "  },\n"),
            std::string::npos)
      << out_.str();
  // Index 6 is subscription 15, the last of the seven, and index 3 is subscription 21, which has
  // no renewal details. Its auto_renew must be null, while the explicit false of subscription 15
  // stays false. The unreadable deadline becomes null too.
  const auto& power_bi = full_json.at(6);
  EXPECT_EQ(power_bi.at("auto_renew"), false);
  EXPECT_EQ(power_bi.at("cancel_by"), nullptr);
  EXPECT_EQ(power_bi.at("days_left"), 30);
  EXPECT_EQ(full_json.at(3).at("auto_renew"), nullptr);
  EXPECT_EQ(full_json.at(3).at("term"), nullptr);
  // Removing the added keys must leave exactly the plain report, so a full report that changed or
  // dropped a plain value would fail here. There are ten keys against eleven new CSV columns,
  // because SubID repeats subscription_id, which the plain JSON already has.
  for (auto& entry : full_json) {
    for (const char* added : {"auto_renew", "cancel_by", "currency", "customer_id", "days_left", "next_seats",
                              "next_term", "term", "value", "value_at_renewal"})
      entry.erase(added);
  }
  EXPECT_EQ(full_json, plain_json);

  // The full table adds fewer columns than the CSV: customer and subscription ids, auto-renew,
  // term and cancellation deadline are left out. Value and ValueAtRenewal are aligned to the
  // right, the other added columns to the left.
  const std::string table =
      "\n"
      "  Subscriptions expiring within 30 days:\n"
      "\n"
      "  Customer                   Product                              Seats   Status      Expires       "
      "DaysLeft         Value  NextSeats  NextTerm  ValueAtRenewal  Currency\n"
      "  ────────                   ───────                              ─────   ──────      ───────       "
      "────────         ─────  ─────────  ────────  ──────────────  ────────\n"
      "  Contoso                    Visio Plan 2                         3       deleted     ⚠ 2025-06-14  "
      "0                    —  —          —                      —  —\n"
      "  Ωmega Ünïcode Αθή…         (unknown)                            0       unknown     ⚠ 2025-06-14  "
      "0                    —  —          —                      —  —\n"
      "  Contoso                    Microsoft 365 E3                     25      active      ⚠ 2025-06-15  "
      "0                    —  —          —                      —  —\n"
      "  (unknown)                  Exchange Online (Plan 1)             —       active      ⚠ 2025-06-15  "
      "0                    —  —          —                      —  —\n"
      "  Northwind                  Microsoft 365 E5                     10      active      ⚠ 2025-06-15  "
      "0                    —  —          —                      —  —\n"
      "  Ωmega Ünïcode Αθή…         Dynamics 365 Business Central Esse…  -2      expired     ⚠ 2025-06-20  "
      "4                    —  —          —                      —  —\n"
      "  Contoso                    Power BI Pro                         1       suspended   ⚠ 2025-07-15  "
      "30                   —  —          —                      —  —\n"
      "\n"
      "  ⚠ 7 subscription(s) expiring within 30 days\n";
  EXPECT_EQ(expiring(OutputFormat::Table, true), k_incomplete);
  EXPECT_EQ(out_.str(), table);
}

// Removes the failure set up by the fixture and gives customer 3 an empty list. The outcome turns
// to "ok" although the date warning remains, so an unreadable end date alone does not make the
// report incomplete.
TEST_F(ExpiringCommand, SucceedsWhenEveryCustomerIsRead) {
  server_.clear_replies();
  server_.service().set_subscriptions(3, {});
  EXPECT_EQ(expiring(OutputFormat::Csv), "ok");
  EXPECT_EQ(err_.str(),
            "  Fetching all customers...\n"
            "  ⚠ 1 subscription(s) have an end date that cannot be read: Contoso — Bad date (sub 17)\n");
}

// The only subscription ended in 2020, long before the window, so it is left out without a
// warning. A window of 0 days is accepted, and finding nothing is a success in each format.
TEST_F(SubscriptionCommands, ExpiringWithNothingInTheWindow) {
  server_.service().set_customers({{1, "Contoso", std::nullopt}});
  server_.service().set_subscriptions(1, {expiring_sub(11, "Old", 1, 1, "2020-01-01T00:00:00")});
  const struct Case {
    OutputFormat format;
    std::string expected;
  } cases[] = {
      {OutputFormat::Table,
       "\n"
       "  Subscriptions expiring within 0 days:\n"
       "\n"
       "  ✅ No subscriptions expiring within 0 days.\n"},
      {OutputFormat::Csv, "Customer,SubscriptionId,Product,Seats,Status,EndDate\n"},
      {OutputFormat::Json, "[]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.format, [](ReportContext& ctx) { return subscriptions_expiring(ctx, 0); }), "ok");
    EXPECT_EQ(out_.str(), c.expected);
  }
}

// Failing to read the customer list ends the command with the API's error, in contrast to a
// failure on one customer's subscriptions, which is skipped with a warning. The progress line is
// already out by then, but no part of the report is.
TEST_F(SubscriptionCommands, ExpiringStopsWhenTheCustomersCannotBeRead) {
  server_.set_reply("/api/v1/customertenants/", testing::Reply{401, "no"});
  const auto result =
      run(OutputFormat::Table, [](ReportContext& ctx) { return subscriptions_expiring(ctx, 30); });
  EXPECT_EQ(result, "HTTP 401 Unauthorized — no");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "  Fetching all customers...\n");
}

}  // namespace
}  // namespace tarvik
