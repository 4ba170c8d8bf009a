#include "report/customer_feed.hpp"

#include <ostream>

#include "api/api_client.hpp"
#include "report/text.hpp"

namespace tarvik {

std::expected<std::vector<CustomerTenant>, std::string> fetch_customers(ReportContext& ctx) {
  auto customers = ctx.api.get_customers();
  if (customers && customers->empty() && ctx.org_given) {
    ctx.err << "  ⚠ Organization " << ctx.api.org_id()
            << " has no customers; `tarvik organizations list` shows the ones this account can use\n"
            << std::flush;
  }
  return customers;
}

std::expected<std::size_t, std::string> visit_customers(ReportContext& ctx,
                                                        const std::vector<CustomerTenant>& customers,
                                                        bool fetch, const CustomerVisitor& visit) {
  std::size_t skipped = 0;
  for (const CustomerTenant& customer : customers) {
    if (!fetch) {
      visit(customer, nullptr);
      continue;
    }
    const SubscriptionList subscriptions = ctx.api.get_subscriptions(customer.id);
    if (!subscriptions) {
      if (ctx.api.stopped_answering()) return std::unexpected(subscriptions.error());
      ctx.err << skipped_customer_warning(customer, subscriptions.error()) << std::flush;
      ++skipped;
    }
    visit(customer, &subscriptions);
  }
  return skipped;
}

}  // namespace tarvik
