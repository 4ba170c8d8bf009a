#include "report/customer_feed.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tarvik
