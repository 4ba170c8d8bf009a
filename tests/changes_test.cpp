#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/subscription_document.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "main/driver.hpp"
#include "util/signal_handler.hpp"

namespace tarvik {
namespace {

using testing::credentials_env;
using testing::FakeServer;
using testing::Invocation;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFault;

// The subscriptions as the API serves them, members this program does not
// read among them. The clock stands at 2025-06-01 12:00 UTC: the window of
// 318551 is open, that of 318552 closed, 43 has none and 42 is suspended.
const std::string k_e3 =
    R"({"Id":318551,"Name":"Office 365 E3","Quantity":25,"Status":1,"TermDuration":"P1Y","BillingCycle":1,)"
    R"("CancellationAllowedUntilDate":"2025-06-02T10:00:00Z","CustomerTenant":{"Id":1,"PublisherCustomerId":"x"},)"
    R"("Future":{"Nested":[1,2.50,{"Quantity":7}]},"Notes":"  spaced  ",  "AutoRenewEnabled" : true})";
const std::string k_visio =
    R"({"Id":318552,"Name":"Visio Plan 2","Quantity":10,"Status":1,"TermDuration":"P1Y","BillingCycle":2,)"
    R"("CancellationAllowedUntilDate":"2025-05-30T13:55:00","CustomerTenant":{"Id":1}})";
const std::string k_teams =
    R"({"Id":42,"Name":"Teams Essentials","Quantity":3,"Status":2,"CustomerTenant":{"Id":2}})";
const std::string k_power_bi =
    R"({"Id":43,"Name":"Power BI Pro","Quantity":5,"Status":1,"TermDuration":"P1M","BillingCycle":1,)"
    R"("CustomerTenant":{"Id":2}})";

constexpr auto k_e3_path = "/api/v1/subscriptions/318551/";
constexpr auto k_e3_renewal_path = "/api/v1/subscriptions/318551/next-term-instructions";

class ChangesTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto& service = server.service();
    service.set_organizations({{.id = 7, .name = "Partner Org"}});
    service.set_customers({{.id = 1, .name = "Contoso", .domain = std::nullopt},
                           {.id = 2, .name = "Fabrikam", .domain = std::nullopt}});
    service.set_subscriptions_json(1, {k_e3, k_visio});
    service.set_subscriptions_json(2, {k_teams, k_power_bi});
  }

  RunResult run(std::vector<std::string> args, HttpOptions http = {}, int terminal_fd = -1) {
    args.insert(args.begin(), {"--jobs", std::to_string(GetParam())});
    Environment env = credentials_env();
    env["XDG_STATE_HOME"] = (dir.path() / "state").string();
    return testing::run_tarvik(Invocation{.args = std::move(args),
                                          .env = env,
                                          .cwd = dir.path(),
                                          .http = std::move(http),
                                          .api_base = server.base_url(),
                                          .terminal_fd = terminal_fd});
  }

  // Returns the requests of `method` to `path`.
  std::size_t sent(const std::string& method, const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.method == method && request.target == path;
    return count;
  }

  std::string journal() const { return dir.read("state/tarvik/changes.jsonl"); }

  TempDir dir;
  FakeServer server;
};

INSTANTIATE_TEST_SUITE_P(Jobs, ChangesTest, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int>& jobs) {
                           return "jobs" + std::to_string(jobs.param);
                         });

TEST_P(ChangesTest, SetSeatsSendsTheDocumentAsReadWithOnlyTheSeatsChanged) {
  const auto result = run({"subscriptions", "set-seats", "318551", "20", "--yes"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected = k_e3;
  expected.replace(expected.find("\"Quantity\":25"), 13, "\"Quantity\":20");
  std::vector<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.method == "PUT") bodies.push_back(request.body);
  }
  ASSERT_EQ(bodies.size(), 1u) << result.err;
  EXPECT_EQ(bodies[0], expected);
  EXPECT_EQ(server.applied(k_e3_path), 1u);
  EXPECT_NE(result.err.find("  ✅ 318551 Office 365 E3: seats 25 → 20\n  1 of 1 change(s) applied\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(
      journal(),
      R"({"time":"2025-06-01T12:00:00Z","organization":7,"customer":1,"subscription":318551,"field":"seats","from":"25","to":"20","result":"sending"})"
      "\n"
      R"({"time":"2025-06-01T12:00:00Z","organization":7,"customer":1,"subscription":318551,"field":"seats","from":"25","to":"20","result":"applied"})"
      "\n");
}

}  // namespace
}  // namespace tarvik
namespace tarvik {
namespace {
TEST_P(ChangesTest, ZZShow) {
  for (auto fmt : {"table", "csv", "json"}) {
    auto r = run({"--format", fmt, "subscriptions", "set-seats", "318551", "20", "--dry-run"});
    std::cout << r.status << "\n[OUT]\n" << r.out << "[ERR]\n" << r.err << "\n";
  }
  auto r = run({"subscriptions", "set-seats", "318551", "20"});
  std::cout << r.status << "\n[OUT]\n" << r.out << "[ERR]\n" << r.err << "\n";
}
}  // namespace
}  // namespace tarvik
