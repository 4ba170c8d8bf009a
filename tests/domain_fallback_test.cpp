#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;

// A customer tenant as the API documents it carries a domain prefix and no
// domain; older answers carry a domain. Every report shows, searches and
// exports the domain when there is one, else the prefix as sent.
class DomainFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers({
        {.id = 1, .name = "Contoso", .domain = "contoso.com"},
        {.id = 2, .name = "Fabrikam", .domain = std::nullopt, .domain_prefix = "fbrkm"},
        {.id = 3, .name = "Both", .domain = "both.com", .domain_prefix = "bothprefix"},
        {.id = 4, .name = "Neither", .domain = std::nullopt},
    });
    Subscription effective_only;
    effective_only.id = 21;
    effective_only.name = "Visio Plan 2";
    effective_only.effective_start_date = "2016-01-21T00:00:00Z";
    service.set_subscriptions(2, {effective_only});
    Subscription both;
    both.id = 31;
    both.name = "Project Plan 3";
    both.start_date = "2024-04-01T00:00:00";
    both.effective_start_date = "2016-01-21T00:00:00Z";
    Subscription created_only;
    created_only.id = 41;
    created_only.name = "Teams Premium";
    created_only.creation_date = "2015-11-23T13:55:00.37+01:00";
    Subscription created_and_effective = effective_only;
    created_and_effective.id = 42;
    created_and_effective.creation_date = "2015-11-23T13:55:00.37+01:00";
    service.set_subscriptions(3, {both});
    service.set_subscriptions(4, {created_only, created_and_effective});
  }

  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(
        Invocation{.args = std::move(args), .env = credentials_env(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
};

TEST_F(DomainFallback, EveryReportUsesTheDomainElseThePrefix) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must be in the report
    std::vector<std::string> absent = {};
  };
  const Case cases[] = {
      {{"--format", "csv", "customers", "list"},
       {"ID,Name,Domain\n1,Contoso,contoso.com\n2,Fabrikam,fbrkm\n3,Both,both.com\n4,Neither,\n"}},
      {{"customers", "list"},
       {"  2         Fabrikam                             fbrkm\n", "  (no domain)\n"}},
      {{"--format", "json", "customers", "list"}, {"\"domain\": \"fbrkm\",", "\"domain\": null,"}},
      // Only what is shown is searched: a domain hides the prefix.
      {{"--format", "csv", "customers", "search", "FBRK"}, {"ID,Name,Domain\n2,Fabrikam,fbrkm\n"}},
      {{"--format", "csv", "customers", "search", "bothprefix"}, {"ID,Name,Domain\n"}, {"Both"}},
      {{"customers", "show", "2"}, {"  Domain:    fbrkm\n"}},
      {{"customers", "show", "3"}, {"  Domain:    both.com\n"}},
      {{"customers", "show", "4"}, {"  Domain:    (none)\n"}},
      {{"tree"}, {"── Fabrikam — fbrkm\n", "── Both — both.com\n"}, {"bothprefix"}},
      {{"--format", "csv", "tree"}, {"Partner Org,2,Fabrikam,fbrkm,21,", "Partner Org,4,Neither,,41,"}},
      {{"--format", "json", "tree"}, {"\"domain\": \"fbrkm\","}},
      {{"--format", "csv", "export", "licenses"}, {"Fabrikam,2,fbrkm,21,", "Both,3,both.com,31,"}},
      // The start date is the subscription's own, else its effective one,
      // else the day it was created.
      {{"--format", "csv", "export", "licenses", "--full"},
       {"Fabrikam,2,fbrkm,21,Visio Plan 2,,0,unknown,false,—,,2016-01-21,",
        "Both,3,both.com,31,Project Plan 3,,0,unknown,false,—,,2024-04-01,",
        "Neither,4,,41,Teams Premium,,0,unknown,false,—,,2015-11-23,",
        "Neither,4,,42,Visio Plan 2,,0,unknown,false,—,,2016-01-21,"}},
      {{"--format", "json", "export", "licenses", "--full"},
       {"\"domain\": \"fbrkm\",", "\"start_date\": \"2016-01-21\","}},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    const auto where = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 0) << where << result.err;
    for (const auto& line : c.lines)
      EXPECT_NE(result.out.find(line), std::string::npos) << where << "\n" << line << "\n" << result.out;
    for (const auto& text : c.absent)
      EXPECT_EQ(result.out.find(text), std::string::npos) << where << "\n" << result.out;
  }
}

}  // namespace
}  // namespace tarvik
