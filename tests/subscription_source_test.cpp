#include "api/subscription_source.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "export/licenses.hpp"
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

}  // namespace
}  // namespace tarvik
