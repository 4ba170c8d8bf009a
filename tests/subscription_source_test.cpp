#include "api/subscription_source.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "export/licenses.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "report/subscriptions.hpp"
#include "report/tree.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

// A source that reads no API: it hands out the subscriptions it was given,
// by customer id, and an error for a customer it has none for.
class CannedSource final : public SubscriptionSource {
 public:
  std::map<std::uint64_t, std::vector<Subscription>> by_customer;
  std::size_t calls = 0;

  std::expected<void, std::string> each(const std::vector<CustomerTenant>& customers,
                                        const SubscriptionDelivery& deliver) override {
    ++calls;
    for (std::size_t i = 0; i < customers.size(); ++i) {
      const auto found = by_customer.find(customers[i].id);
      if (found == by_customer.end()) {
        deliver(i, std::unexpected("HTTP 500 Internal Server Error — canned"));
      } else {
        deliver(i, found->second);
      }
    }
    return {};
  }
};

// The reports over all customers take each customer's subscriptions from the
// source they are handed: another source serves them unchanged, and the
// per-customer listing is one source among others.
class SubscriptionSourceTest : public testing::ReportCommandTest {
 protected:
  SubscriptionSourceTest() {
    server_.service().set_customers({{1, "Contoso", "contoso.com"}, {2, "Fabrikam", "fabrikam.com"}});
    Subscription a;
    a.id = 11;
    a.name = "Microsoft 365 E3";
    a.quantity = 25;
    a.status = 1;
    a.end_date = "2025-06-20T00:00:00";
    Subscription b;
    b.id = 12;
    b.name = "Visio Plan 2";
    b.quantity = 3;
    b.status = 1;
    b.end_date = "2025-06-25T00:00:00";
    server_.service().set_subscriptions(1, {a, b});
    canned_.by_customer[1] = {a, b};
  }

  // Runs `command` with the per-customer listing, then with the canned
  // source, and returns both outputs with their outcomes.
  std::pair<std::string, std::string> both(OutputFormat format,
                                           const std::function<CommandResult(ReportContext&)>& command) {
    std::string listed = run(format, command);
    listed += "\n" + out_.str() + err_.str();
    const std::size_t listing_requests = requests_to("/api/v1/subscriptions/");
    std::string canned = run(format, [&](ReportContext& ctx) {
      ReportContext with_canned{.api = ctx.api,
                                .subscriptions = canned_,
                                .format = ctx.format,
                                .out = ctx.out,
                                .err = ctx.err,
                                .now = ctx.now,
                                .cwd = ctx.cwd,
                                .sink = ctx.sink,
                                .temp_dir = ctx.temp_dir};
      return command(with_canned);
    });
    canned += "\n" + out_.str() + err_.str();
    EXPECT_EQ(requests_to("/api/v1/subscriptions/"), listing_requests) << "the canned source sent requests";
    return {listed, canned};
  }

  CannedSource canned_;
};

TEST_F(SubscriptionSourceTest, ReportsOverAllCustomersReadOnlyTheSourceTheyAreHanded) {
  // Customer 2's subscriptions cannot be read from either source.
  server_.set_reply(subscriptions_target(2), testing::Reply{.status = 500, .body = "canned"});
  for (const OutputFormat format : {OutputFormat::Table, OutputFormat::Csv, OutputFormat::Json}) {
    const auto [listed, canned] =
        both(format, [](ReportContext& ctx) { return subscriptions_expiring(ctx, 30); });
    EXPECT_EQ(listed, canned);
    const auto [listed_export, canned_export] =
        both(format, [](ReportContext& ctx) { return export_licenses(ctx, true); });
    EXPECT_EQ(listed_export, canned_export);
    const auto [listed_tree, canned_tree] =
        both(format, [](ReportContext& ctx) { return tree(ctx, TreeDepth::Subscriptions); });
    EXPECT_EQ(listed_tree, canned_tree);
  }
  EXPECT_EQ(canned_.calls, 9u);
}

// The subscriptions of a listing that carries only the members the API
// documents for it: no end date, no start date, billing cycle, auto-renew,
// trial or price. Those are documented on the subscription read on its own.
struct DatelessListing {
  testing::FakeServer server;

  // `detailed` (the default) serves customer 1's second subscription and
  // customer 2's only one as the listing documents them, and their whole
  // records only on their own; otherwise the listing carries everything.
  explicit DatelessListing(bool dateless) {
    auto& service = server.service();
    service.set_organizations({{7, "Partner Org"}});
    service.set_customers(
        {{1, "Contoso", "contoso.com"}, {2, "Fabrikam", "fabrikam.com"}, {3, "Northwind", "northwind.com"}});
    Subscription dated = make(11, "Microsoft 365 E3", "2025-06-10T00:00:00Z");
    Subscription first = make(12, "Visio Plan 2", std::nullopt);
    first.commitment_end_date = "2025-06-20T00:00:00Z";
    first.effective_start_date = "2024-06-20T00:00:00Z";
    first.billing_cycle = 1;
    first.auto_renew_enabled = true;
    first.is_trial = false;
    first.sales_price = 12.5;
    Subscription second = make(21, "Teams Premium", std::nullopt);
    second.commitment_end_date = "2025-06-25T00:00:00Z";
    second.start_date = "2024-06-25T00:00:00Z";
    second.billing_cycle = 2;
    second.auto_renew_enabled = false;
    Subscription other = make(31, "Power BI Pro", "2026-01-31T00:00:00Z");
    if (!dateless) {
      service.set_subscriptions(1, {dated, first});
      service.set_subscriptions(2, {second});
    } else {
      service.set_subscriptions_json(1, {testing::to_json(dated), documented_only(first)});
      service.set_subscriptions_json(2, {documented_only(second)});
      service.set_subscription_details({first, second});
    }
    service.set_subscriptions(3, {other});
  }

  static Subscription make(std::uint64_t id, std::string name, std::optional<std::string> end) {
    Subscription subscription;
    subscription.id = id;
    subscription.name = std::move(name);
    subscription.quantity = 5;
    subscription.status = 1;
    subscription.term_duration = "P1Y";
    subscription.end_date = std::move(end);
    subscription.product = ProductReference{id * 10, "CFQ7TTC0LF8Q:0001", "Legal " + std::to_string(id), ""};
    return subscription;
  }

  // The listed form: the record without what the listing does not carry.
  static std::string documented_only(Subscription subscription) {
    subscription.commitment_end_date.reset();
    subscription.start_date.reset();
    subscription.effective_start_date.reset();
    subscription.billing_cycle.reset();
    subscription.auto_renew_enabled.reset();
    subscription.is_trial.reset();
    subscription.sales_price.reset();
    subscription.creation_date = "2024-06-01T10:00:00Z";
    return testing::to_json(subscription);
  }

  std::size_t detail_requests() const {
    static const std::regex detail(R"(/api/v1/subscriptions/\d+/)");
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += std::regex_match(request.target, detail) ? 1 : 0;
    return count;
  }

  std::size_t requests_to(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.target == target ? 1 : 0;
    return count;
  }

  testing::RunResult run(const std::vector<std::string>& args) {
    return testing::run_tarvik(
        {.args = args, .env = testing::credentials_env(), .api_base = server.base_url()});
  }
};

constexpr std::string_view k_reading_details =
    "  Reading details of 2 subscription(s) without an end date...\n";

// Removes the one line that says details are read; fails the test unless
// there is exactly one.
std::string without_reading_line(std::string err) {
  const std::size_t at = err.find(k_reading_details);
  EXPECT_NE(at, std::string::npos) << err;
  if (at == std::string::npos) return err;
  err.erase(at, k_reading_details.size());
  EXPECT_EQ(err.find(k_reading_details), std::string::npos) << err;
  return err;
}

// The reports that show end dates read the subscriptions a listing gives
// without one on their own, once each, and report them as a listing that
// carried every field would have; a listing with end dates costs no more
// requests than before.
TEST(EndDates, SubscriptionsWithoutOneAreReadInDetailOnce) {
  const std::vector<std::vector<std::string>> commands = {
      {"subscriptions", "expiring", "--days", "30"},
      {"--format", "json", "subscriptions", "expiring", "--days", "30"},
      {"tree"},
      {"--format", "csv", "tree"},
      {"--format", "csv", "export", "licenses", "--full"},
      {"--format", "json", "export", "licenses"},
  };
  for (const std::string jobs : {"1", "8"}) {
    for (const bool bulk : {false, true}) {
      for (const auto& command : commands) {
        std::vector<std::string> args = {"--jobs", jobs};
        if (bulk) args.push_back("--bulk");
        args.insert(args.end(), command.begin(), command.end());
        std::string shown;
        for (const auto& arg : args) shown += arg + " ";
        SCOPED_TRACE(shown);

        DatelessListing full(false);
        const auto expected = full.run(args);
        EXPECT_EQ(expected.status, 0) << expected.err;
        EXPECT_EQ(full.detail_requests(), 0u);
        EXPECT_EQ(expected.err.find("Reading details"), std::string::npos) << expected.err;

        DatelessListing dateless(true);
        const auto read = dateless.run(args);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, expected.out);
        EXPECT_EQ(without_reading_line(read.err), expected.err);
        EXPECT_EQ(dateless.server.requests().size(), full.server.requests().size() + 2);
        EXPECT_EQ(dateless.detail_requests(), 2u);
        EXPECT_EQ(dateless.requests_to("/api/v1/subscriptions/12/"), 1u);
        EXPECT_EQ(dateless.requests_to("/api/v1/subscriptions/21/"), 1u);
      }
    }
  }
}

// A detailed read that fails leaves its customer out as a listing that
// fails does; the other customers are reported, the report is incomplete.
TEST(EndDates, AFailedDetailedReadSkipsItsCustomer) {
  for (const std::string jobs : {"1", "8"}) {
    for (const bool bulk : {false, true}) {
      SCOPED_TRACE("--jobs " + jobs + (bulk ? " --bulk" : ""));
      DatelessListing dateless(true);
      dateless.server.set_reply("/api/v1/subscriptions/21/", testing::Reply{.status = 500, .body = "boom"});
      dateless.server.set_reply("/api/v1/subscriptions/12/",
                                testing::Reply{.body = R"({"Id":13,"CommitmentEndDate":"2025-06-20"})"});
      std::vector<std::string> args = {"--jobs", jobs, "--format", "csv", "export", "licenses"};
      if (bulk) args.insert(args.begin(), "--bulk");
      const auto result = dateless.run(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find(std::string(k_reading_details) +
                                "  ⚠ Skipped customer Contoso (1): details of subscription 12: the answer is "
                                "subscription 13\n"
                                "  ⚠ Skipped customer Fabrikam (2): details of subscription 21: HTTP 500 "
                                "Internal Server Error — boom\n"),
                std::string::npos)
          << result.err;
      EXPECT_TRUE(result.err.ends_with("❌ Incomplete report: 2 customer(s) could not be read\n"))
          << result.err;
      EXPECT_EQ(result.out,
                "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n"
                "Northwind,3,northwind.com,31,Power BI Pro,5,active,false,—,2026-01-31,false\n");
    }
  }
}

}  // namespace
}  // namespace tarvik
