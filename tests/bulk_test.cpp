/*
 * Runs the whole program against a fake server to check that --bulk, which reads the
 * organization's subscription listing instead of one listing per customer, gives the same reports
 * with fewer kinds of request. The fixture fills the server with generated customers and
 * subscriptions and keeps their total, from which the expected number of pages is worked out. Runs
 * share a clock that moves without real waiting and a temporary directory for report files. The
 * last test stands apart: it packs subscriptions into a store and checks that they unpack
 * unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/packed_subscription.hpp"
#include "api/record_reader.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::credentials_env;
using testing::FakeServer;
using testing::Invocation;
using testing::Reply;
using testing::run_tarvik;
using testing::RunResult;

// Has no CustomerTenantId, which is what tells this listing from those per customer. The same text
// sets the reply for a page and counts the requests for it, so it must match the program's query
// exactly.
std::string organization_page(int page) {
  return "/api/v1/subscriptions/?OrganizationId=1&Page=" + std::to_string(page) + "&PageSize=100";
}

// Returns `count` subscriptions of the customer, some in the expiry window,
// some with a cancellation deadline, every field the reports read set on
// some of them.
std::vector<Subscription> subscriptions_of(std::uint64_t customer, std::size_t count) {
  std::vector<Subscription> list;
  for (std::size_t n = 0; n < count; ++n) {
    Subscription s;
    // Ids stay unique across customers as long as none has more than 1000 subscriptions; the
    // largest number used here is 130.
    s.id = customer * 1000 + n;
    s.name = "Plan " + std::to_string((customer + n) % 7);
    s.quantity = static_cast<std::int64_t>(n % 13 + 1);
    s.status = n % 5 == 0 ? 2 : 1;
    s.billing_cycle = static_cast<std::int32_t>(1 + n % 3);
    s.term_duration = "P1Y";
    s.auto_renew_enabled = n % 2 == 0;
    s.sales_price = 4.5 + static_cast<double>(n);
    s.start_date = "2024-06-01T00:00:00Z";
    // Equal end dates across customers: a sort that is not stable, or a
    // grouping that mixes customers up, shows.
    const auto day = static_cast<int>((customer + n * 3) % 40);
    // The day lies between 10 and 29, so it has two digits and exists in the month. Customers 1001
    // and 1021 both get day 11 for their first subscription: 1001 % 40 is 1, 1021 % 40 is 21, and
    // both leave 1 after % 20.
    s.end_date = "2025-06-" + std::to_string(10 + day % 20) + "T00:00:00Z";
    s.product = ProductReference{n, "CFQ7TTC0LH18:" + std::to_string(n), "Microsoft 365 E3", std::nullopt};
    s.publisher = ObjectReference{1, "Microsoft"};
    // Only even `n` get a deadline, so the reports also meet subscriptions without one. The hour
    // is 11 when `n` is divisible by 4 and 13 for the other even values.
    if (n % 2 == 0)
      s.cancellation_allowed_until =
          "2025-06-0" + std::to_string(1 + (customer + n) % 5) + "T" + (n % 4 == 0 ? "11" : "13") + ":00:00";
    list.push_back(std::move(s));
  }
  return list;
}

// 250 customers of organization 1 on three pages; a third of them have
// subscriptions, one more than a page of them, listed (by the fake API)
// interleaved across customers in the organization's listing.
class BulkRun : public ::testing::Test {
 protected:
  static constexpr std::uint64_t k_first_id = 1001;
  static constexpr std::size_t k_customers = 250;

  BulkRun() {
    server.service().set_organizations({{.id = 1, .name = "Bulk Partner"}});
    std::vector<CustomerTenant> customers;
    for (std::size_t i = 0; i < k_customers; ++i) {
      const std::uint64_t id = k_first_id + i;
      customers.push_back({.id = id, .name = "Customer " + std::to_string(i + 1), .domain = std::nullopt});
      const std::size_t count = i == 7 ? 130 : i % 3 == 0 ? i % 5 + 1 : 0;
      if (count > 0) {
        // Customer 1008, at index 7, gets 130 subscriptions, more than one page of 100. Every
        // third index gets 1 to 5, and the rest have none but are still listed as customers.
        server.service().set_subscriptions(id, subscriptions_of(id, count));
        subscriptions += count;
      }
    }
    server.service().set_customers(customers);
  }

  // Runs with a steady clock that moves only when the run sleeps.
  RunResult run(std::vector<std::string> args) {
    HttpOptions http;
    // Both functions capture the shared pointer by value, so they stay valid apart from the
    // fixture and see the same time. A wait before a retry moves the clock on and returns at once.
    http.sleep = [now = now](std::chrono::milliseconds duration) { *now += duration; };
    http.clock = [now = now] { return *now; };
    return run_tarvik(Invocation{.args = std::move(args),
                                 .env = credentials_env(),
                                 .cwd = dir.path(),
                                 .http = http,
                                 .api_base = server.base_url()});
  }

  // Counts from the start of the test, over all runs so far. Callers therefore take the count
  // before a run and compare or subtract.
  std::size_t requests_with(const std::string& part) const {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& request) {
      return request.target.find(part) != std::string::npos;
    }));
  }

  FakeServer server;
  // The working directory of every run, so a relative --out path ends up here and can be read
  // back.
  testing::TempDir dir;
  // 84 customers with 1 to 5 subscriptions make 252, and the one with 130 brings the total to 382,
  // which is four pages of the organization's listing.
  std::size_t subscriptions = 0;
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
};

// The run without --bulk is the reference for each command. Output, messages and status must match
// it exactly for any number of jobs, so neither the interleaved listing nor the order in which
// workers finish may show in a report.
TEST_F(BulkRun, WritesWhatTheListingPerCustomerWrites) {
  const std::vector<std::vector<std::string>> commands = {
      {"subscriptions", "expiring", "--days", "20"},
      {"--format", "csv", "subscriptions", "expiring", "--full"},
      {"--format", "json", "subscriptions", "expiring", "--days", "25"},
      {"subscriptions", "cancellable", "--hours", "96"},
      {"--format", "json", "subscriptions", "cancellable"},
      {"tree"},
      {"--format", "csv", "tree", "--depth", "tenants"},
      {"--format", "json", "tree"},
      {"export", "licenses"},
      {"--format", "csv", "export", "licenses", "--full"},
      {"--format", "json", "export", "licenses", "--full"},
  };
  for (const auto& command : commands) {
    const std::size_t first = server.requests().size();
    const std::size_t listings = requests_with("CustomerTenantId");
    const RunResult per_customer = run(command);
    ASSERT_EQ(per_customer.status, 0) << per_customer.err;
    // Those of the run but the per-customer listings, then the pages of
    // the organization's listing (none for a tree without subscriptions).
    const bool lists = command.back() != "tenants";
    // Takes the requests of the reference run, removes its listings per customer and adds the
    // organization's pages, rounded up: (382 + 99) / 100 is 4. The tree limited to tenants reads
    // no subscriptions, so nothing is added for it.
    const std::size_t expected_requests = server.requests().size() - first -
                                          (requests_with("CustomerTenantId") - listings) +
                                          (lists ? (subscriptions + 99) / 100 : 0);
    for (const char* jobs : {"1", "8", "auto"}) {
      std::vector<std::string> args = {"--bulk", "--jobs", jobs};
      args.insert(args.end(), command.begin(), command.end());
      const std::size_t before = server.requests().size();
      const std::size_t per_customer_before = requests_with("CustomerTenantId");
      const RunResult bulk = run(args);
      const std::string name = ::testing::PrintToString(args);
      EXPECT_EQ(bulk.status, per_customer.status) << name << bulk.err;
      EXPECT_EQ(bulk.out, per_customer.out) << name;
      EXPECT_EQ(bulk.err, per_customer.err) << name;
      EXPECT_EQ(server.requests().size() - before, expected_requests) << name;
      // The total alone could hide a listing per customer that replaced some other request, so
      // these are checked to be none at all.
      EXPECT_EQ(requests_with("CustomerTenantId"), per_customer_before) << name;
    }
  }
}

TEST_F(BulkRun, SubscriptionsOfNoListedCustomerAreLeftOutAndCounted) {
  const RunResult per_customer = run({"--format", "csv", "export", "licenses", "--full"});
  ASSERT_EQ(per_customer.status, 0) << per_customer.err;
  // One of a customer the customer listing lacks, one that names none.
  server.service().set_subscriptions(99, subscriptions_of(99, 1));
  // This one is put into the organization's listing only and names no customer. Together with the
  // subscription of customer 99, whose id lies outside 1001 to 1250, it makes the two that the
  // messages count.
  server.service().set_organization_only_subscriptions_json({R"({"Id":777,"Name":"Stray"})"});
  for (const char* jobs : {"1", "8"}) {
    const RunResult bulk =
        run({"--bulk", "--jobs", jobs, "--out", "licenses.csv", "export", "licenses", "--full"});
    // The run fails although the report is written: the file equals the reference, and the status
    // tells a script that something was left out.
    EXPECT_EQ(bulk.status, 1) << bulk.err;
    EXPECT_EQ(dir.read("licenses.csv"), per_customer.out) << "the report is kept";
    EXPECT_NE(
        bulk.err.find("  ⚠ 2 subscription(s) of the organization listing belong to no listed customer\n"),
        std::string::npos)
        << bulk.err;
    // The count appears twice, first as a warning and then as the closing error, which has to be
    // the last thing written.
    EXPECT_TRUE(bulk.err.ends_with(
        "❌ Incomplete report: 2 subscription(s) of the organization listing belong to no listed customer\n"))
        << bulk.err;
  }
  // An alert is no less incomplete.
  const RunResult alert = run({"--bulk", "subscriptions", "expiring", "--exit-status"});
  EXPECT_EQ(alert.status, 1) << alert.err;
}

TEST_F(BulkRun, AListingThatCannotBeReadFailsTheRun) {
  struct Case {
    int page;
    Reply reply;
    std::string error;
    // 1 means that the failure is final at once; 2 is the first try and the single retry allowed.
    // Of the statuses tried here, 502 and 503 are repeated, while 400, 403, 404 and 500 are not.
    std::size_t sent = 1;  // requests for that page, with --retries 1
  };
  // The advice to go without --bulk belongs to a 400, 403 or 404 on page 1. The same 404 on page 2
  // goes without it, because the first page has shown that the listing is served, and so do the
  // server errors.
  const std::vector<Case> cases = {
      {1,
       {.status = 403, .body = "no listing"},
       "❌ HTTP 403 Forbidden — no listing; try again without --bulk\n"},
      {1,
       {.status = 400, .body = "CustomerTenantId"},
       "❌ HTTP 400 Bad Request — CustomerTenantId; try again without --bulk\n"},
      {1, {.status = 404, .body = "gone"}, "❌ HTTP 404 Not Found — gone; try again without --bulk\n"},
      // Only a refused first page says the API does not serve the listing.
      {2, {.status = 404, .body = "gone"}, "❌ HTTP 404 Not Found — gone\n"},
      {1, {.status = 500, .body = "down"}, "❌ HTTP 500 Internal Server Error — down\n"},
      {1, {.status = 502, .body = "down"}, "❌ HTTP 502 Bad Gateway — down\n", 2},
      {2, {.status = 503, .body = "down"}, "❌ HTTP 503 Service Unavailable — down\n", 2},
      {2, {.body = "{\"Items\": [oops"}, "❌ Parse error: "},
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "8"}) {
      // A reply left over for page 1 would end the run before it reached page 2.
      server.clear_replies();
      server.set_reply(organization_page(c.page), c.reply);
      // An older report is put in place first, because a failed run must leave it as it was.
      // Opening the output file for writing before the listing is complete would lose it.
      dir.write("report.csv", "yesterday's report\n");
      const std::size_t before = requests_with(organization_page(c.page));
      const RunResult result =
          run({"--bulk", "--jobs", jobs, "--retries", "1", "--out", "report.csv", "export", "licenses"});
      const std::string name =
          organization_page(c.page) + " " + std::to_string(c.reply.status) + " --jobs " + jobs;
      EXPECT_EQ(result.status, 1) << name;
      const std::size_t last_line = result.err.rfind("❌ ");
      // Has to stop the test here: substr() throws when it is given npos as its start.
      ASSERT_NE(last_line, std::string::npos) << name << result.err;
      EXPECT_TRUE(result.err.substr(last_line).starts_with(c.error)) << name << result.err;
      EXPECT_EQ(dir.read("report.csv"), "yesterday's report\n") << name;
      EXPECT_EQ(requests_with(organization_page(c.page)) - before, c.sent) << name;
    }
  }
}

TEST_F(BulkRun, ServesOnlyTheCommandsThatReadEveryCustomer) {
  const std::string served =
      "subscriptions expiring, subscriptions cancellable, costs, tree and export licenses";
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"--bulk", "customers", "show", "1001"}, "customers show", "tarvik customers show <ID>"},
      {{"--bulk", "subscriptions", "list", "--customer", "1001"},
       "subscriptions list",
       "tarvik subscriptions list --customer <CUSTOMER>"},
      {{"--bulk", "customers", "list"}, "customers list", "tarvik customers list"},
      {{"--bulk", "organizations", "list"}, "organizations list", "tarvik organizations list"},
  };
  for (const auto& [args, command, usage] : cases) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 2) << usage;
    EXPECT_EQ(result.err, banner() + "error: the argument '--bulk' cannot be used with '" + command +
                              "'; it serves " + served + "\n\nUsage: " + usage +
                              "\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(result.out, "");
  }
  // The fixture is new for this test, so a count of zero covers all the refused runs: the option
  // is rejected before any request is sent, the sign-in included.
  EXPECT_EQ(server.requests().size(), 0u);
  const RunResult twice = run({"--bulk", "--bulk", "tree"});
  EXPECT_EQ(twice.status, 2);
  const RunResult help = run({"--help"});
  EXPECT_NE(help.out.find("--bulk  "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find(served), std::string::npos) << help.out;
  // Completion scripts for fish name a long option after `-l` without its dashes, so the text
  // searched for differs from the other two shells.
  for (const auto& [shell, option] : std::vector<std::pair<std::string, std::string>>{
           {"bash", "--bulk"}, {"zsh", "--bulk"}, {"fish", "-l bulk "}}) {
    EXPECT_NE(run({"completion", shell}).out.find(option), std::string::npos) << shell;
  }
}

// Every field comes back as it went in, texts longer than a length byte
// holds and texts with zero bytes included.
TEST(PackedSubscription, GivesBackEveryField) {
  Subscription full = subscriptions_of(42, 1).front();
  // 300 characters exceed the 255 that one length byte can hold. The zero byte is added as a
  // string of its own, because a literal converted to std::string would end at it.
  full.name = std::string(300, 'x') + "ø€" + std::string(1, '\0') + "end";
  full.commitment_end_date = "2026-01-01";
  full.is_trial = false;
  full.customer_tenant = CustomerTenantReference{42, ""};
  full.effective_start_date = "2024-06-02";
  full.creation_date = "2015-11-23T13:55:00.37+01:00";
  full.currency_code = "EUR";
  // Set but empty, like the customer's name above, so that it can be compared with `empty`, where
  // these fields are not set at all.
  full.currency = "";
  full.quantity = -3;
  // The billing cycle is a number here and the one inside the product is a text, so both forms go
  // through the store.
  full.next_term = NextTermInstructions{.quantity = 5,
                                        .term_duration = "P3Y",
                                        .billing_cycle = BillingCycleValue{std::int32_t{2}},
                                        .product = NextTermProduct{"P1Y", std::string("Annual")}};
  Subscription empty;
  empty.id = 7;
  // A text shared with the others, and texts and records larger than the
  // store's blocks, between ordinary ones.
  Subscription shared = full;
  shared.id = 43;
  // 3 << 20 is 3,145,728 bytes. The other texts remain equal to those of `full`, so the store
  // meets repeated texts beside one very large one.
  shared.creation_date = std::string(3 << 20, 'c');
  Subscription huge = full;
  huge.id = 44;
  huge.name = std::string((1 << 20) + 5, 'n');
  SubscriptionStore store;
  std::vector<std::pair<Subscription, PackedSubscription>> packed;
  // The second round packs the same values after the oversized ones, and nothing is unpacked until
  // all ten are stored. A later pack() that disturbed earlier records would show in the checks
  // below.
  for (int round = 0; round < 2; ++round) {
    for (const Subscription& subscription : {full, empty, shared, huge, full}) {
      packed.emplace_back(subscription, store.pack(subscription));
    }
  }
  for (const auto& [subscription, one] : packed) {
    EXPECT_EQ(one.id, subscription.id);
    // There are two levels to look through: the customer reference may be missing, and a reference
    // that is there may lack an id. Both must give no customer; the case after the loop covers the
    // second.
    EXPECT_EQ(one.customer, subscription.customer_tenant ? subscription.customer_tenant->id : std::nullopt);
    EXPECT_EQ(fields_text(store.unpack(one)), fields_text(subscription));
  }
  Subscription no_id = full;
  no_id.customer_tenant = CustomerTenantReference{std::nullopt, "x"};
  EXPECT_EQ(store.pack(no_id).customer, std::nullopt);
}

}  // namespace
}  // namespace tarvik
