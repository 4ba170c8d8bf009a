/*
 * Runs tarvik in-process against fake HTTP and HTTP/2 servers and checks that sending requests at
 * once, retrying them or pacing them leaves the report as a plain run writes it. Many tests take a
 * baseline run, change the server's replies, delays or limits, run again and compare status,
 * stdout and stderr. Recorded requests and recorded waits show how the second run got there.
 * Server and clock live for one whole test, so their counts add up over its runs and are read as
 * differences or cleared. Waits on the pinned clock return at once, while delays set on the server
 * take real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"
#include "python_finder.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::banner;
using testing::credentials_env;
using testing::FakeServer;
using testing::Invocation;
using testing::Reply;
using testing::run_tarvik;
using testing::RunResult;

// A steady clock that moves only when the run sleeps, and the sleeps it saw.
struct PinnedTime {
  std::vector<std::chrono::milliseconds> sleeps;
  // Starts at the clock's epoch, the same zero that shared_now in RateLimitedApi starts from, so
  // the run's clock and the server's agree before the first wait.
  std::chrono::steady_clock::time_point now{};
};

// Both callbacks hold the shared pointer by value, so they use one clock and one list of sleeps
// and keep them alive. A second run on the same PinnedTime goes on from the time the first one
// reached.
HttpOptions pinned_http(const std::shared_ptr<PinnedTime>& time) {
  HttpOptions options;
  options.sleep = [time](std::chrono::milliseconds duration) {
    // Nothing really sleeps here, so a wait of 60 s costs the test no time. The clock has to move
    // by the same amount, or code that waits for a point on it would never see that point come.
    time->sleeps.push_back(duration);
    time->now += duration;
  };
  options.clock = [time] { return time->now; };
  return options;
}

// The whole target with its query, in the order the client sends it. Delays are set on it and
// recorded requests are compared with it, so a new parameter, order or page size in the client
// must be repeated here.
std::string customers_target(int page) {
  return "/api/v1/customertenants/?OrganizationId=1&Page=" + std::to_string(page) + "&PageSize=100";
}

// Names one page of one customer's listing, so a delay or reply set for page 2 leaves page 1 of
// the same customer alone.
std::string subscriptions_target(std::uint64_t customer, int page = 1) {
  return "/api/v1/subscriptions/?OrganizationId=1&Page=" + std::to_string(page) +
         "&PageSize=100&CustomerTenantId=" + std::to_string(customer);
}

// `from` is the number of requests recorded before a run, which leaves just the requests sent
// since then, as "GET /api/v1/...". If nothing was sent, the list is empty.
std::vector<std::string> targets(const std::vector<testing::RecordedRequest>& requests, std::size_t from) {
  std::vector<std::string> seen;
  for (std::size_t i = from; i < requests.size(); ++i)
    seen.push_back(requests[i].method + " " + requests[i].target);
  return seen;
}

// Returns `count` subscriptions of the customer, their end dates spread
// around the pinned date so that some fall in the expiry window.
std::vector<Subscription> subscriptions_of(std::uint64_t customer, std::size_t count) {
  std::vector<Subscription> list;
  for (std::size_t n = 0; n < count; ++n) {
    Subscription s;
    // Ids stay distinct between customers as long as count is at most 1000: customer 1002 with 150
    // subscriptions gets 1002000 to 1002149.
    s.id = customer * 1000 + n;
    s.name = "Plan " + std::to_string(n % 7);
    s.quantity = static_cast<std::int64_t>(n % 13 + 1);
    s.status = n % 5 == 0 ? 2 : 1;
    s.billing_cycle = 1;
    // Gives 0 to 59; the lower half ends in June and the upper half in August, on days 10 to 29,
    // so two digits suffice. Customer 1 with n 1 gives day 4 and 2025-06-14; customer 1002 with n
    // 0 gives day 42 and 2025-08-12.
    const auto day = static_cast<int>((customer + n * 3) % 60);
    s.end_date = day < 30 ? "2025-06-" + std::to_string(10 + day % 20) + "T00:00:00Z"
                          : "2025-08-" + std::to_string(10 + day % 20) + "T00:00:00Z";
    s.customer_tenant = CustomerTenantReference{customer, std::nullopt};
    // Cancellation deadlines from an hour before the pinned now (12:00) to
    // four days after it, some of them shared.
    if (n % 2 == 0)
      s.cancellation_allowed_until =
          "2025-06-0" + std::to_string(1 + (customer + n) % 5) + "T" + (n % 4 == 0 ? "11" : "13") + ":00:00";
    // An odd n leaves the cancellation deadline unset. Customer 5 with n 0 gets
    // 2025-06-01T11:00:00, an hour past at the pinned noon, and with n 2 gets 2025-06-03T13:00:00,
    // still open.
    list.push_back(std::move(s));
  }
  return list;
}

// Runs tarvik in-process against the fake API of organization 1, "Parallel
// Partner", with the sleep and steady clock pinned.
class ParallelRun : public ::testing::Test {
 protected:
  // The id must stay 1, because customers_target and subscriptions_target spell out
  // OrganizationId=1 and would otherwise match no request.
  ParallelRun() { server.service().set_organizations({{.id = 1, .name = "Parallel Partner"}}); }

  // Each call is a complete run, from authentication to exit status, on the fixture's server and
  // clock. Sleeps of earlier runs stay in time->sleeps, so a test that compares them clears the
  // list first.
  RunResult run(std::vector<std::string> args, bool err_is_terminal = false) {
    Environment env = credentials_env();
    // The progress tests read escape sequences from stderr, so the terminal case also names a
    // terminal type that supports them.
    if (err_is_terminal) env["TERM"] = "xterm-256color";
    return run_tarvik(Invocation{.args = std::move(args),
                                 .env = std::move(env),
                                 .cwd = dir.path(),
                                 .http = pinned_http(time),
                                 .api_base = server.base_url(),
                                 .err_is_terminal = err_is_terminal});
  }

  // Serves three customers, Alpha (1), Beta (2) and Gamma (3), with two
  // subscriptions each.
  void three_customers() {
    server.service().set_customers({{.id = 1, .name = "Alpha", .domain = std::nullopt},
                                    {.id = 2, .name = "Beta", .domain = std::nullopt},
                                    {.id = 3, .name = "Gamma", .domain = std::nullopt}});
    // With two subscriptions each, the end dates run from 2025-06-11 (Alpha) to 2025-06-16
    // (Gamma), so none of them falls in the August half.
    for (std::uint64_t id = 1; id <= 3; ++id) server.service().set_subscriptions(id, subscriptions_of(id, 2));
  }

  // Counts exact matches, query included, since the server started. Tests that make several runs
  // take the count before a run and subtract it.
  std::size_t requests_to(const std::string& target) const {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [&](const auto& request) { return request.target == target; }));
  }

  FakeServer server;
  testing::TempDir dir;
  // One object for all runs of a test: pinned_http hands it to each run, and the test reads the
  // waits from it afterwards.
  std::shared_ptr<PinnedTime> time = std::make_shared<PinnedTime>();
};

// 250 customers on three pages, 33 of them with subscriptions, two of those
// with more than a page of them; answers arrive out of order (the second
// customer, the second customer page and the second page of the 41st
// customer come late) and two customers cannot be read.
class OutOfOrderApi : public ParallelRun {
 protected:
  static constexpr std::size_t k_customers = 250;
  static constexpr std::uint64_t k_first_id = 1001;
  // These are ids 1005 and 1017, named Customer 5 and Customer 17 because names count from 1.
  // subscription_count gives 0 for both, so failing to read them takes no rows out of the report.
  static constexpr std::uint64_t k_failing = k_first_id + 4;      // HTTP 500
  static constexpr std::uint64_t k_unreadable = k_first_id + 16;  // not JSON
  // Besides the two large listings, each eighth customer from 1002 on has one to five
  // subscriptions: 1010 is at offset 9, 9 % 8 is 1, and 1010 % 5 + 1 gives 1. Sizes of 150 and 101
  // make a second page necessary, the latter for a single row.
  static std::size_t subscription_count(std::uint64_t id) {
    if (id == k_first_id + 1) return 150;
    if (id == k_first_id + 40) return 101;
    return (id - k_first_id) % 8 == 1 ? (id % 5) + 1 : 0;
  }

  OutOfOrderApi() {
    std::vector<CustomerTenant> customers;
    for (std::size_t i = 0; i < k_customers; ++i) {
      const std::uint64_t id = k_first_id + i;
      customers.push_back({.id = id, .name = "Customer " + std::to_string(i + 1), .domain = std::nullopt});
      if (subscription_count(id) > 0)
        server.service().set_subscriptions(id, subscriptions_of(id, subscription_count(id)));
    }
    // At 100 a page, 250 customers fill two pages and half of a third, which is where the three
    // pages in sequential_requests come from.
    server.service().set_customers(customers);
    // These delays are real time. With one job they only slow the run down; with eight, answers
    // for later customers overtake the delayed ones, so a report written in order of arrival would
    // differ.
    server.set_delay(subscriptions_target(k_first_id + 1), 100ms);
    server.set_delay(subscriptions_target(k_first_id + 40, 2), 30ms);
    server.set_delay(customers_target(2), 50ms);
    // Neither reply has a `times` limit, since the same customers must fail again in each of the
    // many runs of a test.
    server.set_reply(subscriptions_target(k_failing), {.status = 500, .body = "internal failure"});
    server.set_reply(subscriptions_target(k_unreadable), {.body = "{\"Items\": [oops"});
  }

  // The customer pages, then each customer's listing page by page, one
  // customer after the other.
  static std::vector<std::string> sequential_requests() {
    // Comes to 255 entries: 3 customer pages, 250 first pages and a second page for customers 1002
    // and 1041. The two failing customers are asked for once, like the others, because these runs
    // use no retries.
    std::vector<std::string> expected;
    for (int page = 1; page <= 3; ++page) expected.push_back("GET " + customers_target(page));
    for (std::uint64_t id = k_first_id; id < k_first_id + k_customers; ++id) {
      expected.push_back("GET " + subscriptions_target(id));
      if (subscription_count(id) >= 100) expected.push_back("GET " + subscriptions_target(id, 2));
    }
    return expected;
  }
};

// Runs all commands with one job first and keeps status, output, errors and requests as the
// reference, then repeats them with eight jobs. Sharing one server between the two loops is what
// makes the check on most_at_once between them meaningful.
TEST_F(OutOfOrderApi, EightJobsWriteWhatOneJobWrites) {
  const std::vector<std::vector<std::string>> commands = {
      {"subscriptions", "expiring"},
      {"--format", "csv", "subscriptions", "expiring", "--full"},
      {"subscriptions", "cancellable"},
      {"--format", "csv", "subscriptions", "cancellable", "--hours", "24"},
      {"--format", "json", "subscriptions", "cancellable"},
      {"tree"},
      {"--format", "csv", "tree"},
      {"--format", "json", "tree"},
      {"--format", "csv", "export", "licenses"},
      {"--format", "json", "export", "licenses"},
  };
  const auto with_jobs = [](const char* jobs, std::vector<std::string> command) {
    // The command is taken by value, so the list of commands stays unchanged, and the option goes
    // in front of everything else, the format options included.
    command.insert(command.begin(), {"--jobs", jobs});
    return command;
  };
  const std::vector<std::string> listings = sequential_requests();

  std::vector<RunResult> one_job;
  std::vector<std::vector<std::string>> one_job_requests;
  for (const auto& command : commands) {
    // Both counts are taken before the run because the server never resets them between commands;
    // the differences belong to this run alone.
    const std::size_t connections = server.connections();
    const std::size_t requests = server.requests().size();
    one_job.push_back(run(with_jobs("1", command)));
    const RunResult& result = one_job.back();
    const std::string name = ::testing::PrintToString(command);
    EXPECT_EQ(result.status, 1) << name << result.err;
    EXPECT_NE(result.out, "") << name;
    EXPECT_NE(
        result.err.find("  ⚠ Skipped customer Customer 5 (1005): HTTP 500 Internal Server Error — internal "
                        "failure\n  ⚠ Skipped customer Customer 17 (1017): Parse error: "),
        std::string::npos)
        << name << result.err;
    // Two unreadable customers do not stop the run: the readable part is still written to stdout,
    // while the last line and status 1 mark it as incomplete.
    EXPECT_TRUE(result.err.ends_with("\n❌ Incomplete report: 2 customer(s) could not be read\n")) << name;
    EXPECT_EQ(server.connections() - connections, 1u) << name;

    one_job_requests.push_back(targets(server.requests(), requests));
    const auto& sent = one_job_requests.back();
    // Fatal on purpose, since calling front() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "POST /api/v1/connect/token") << name;
    std::vector<std::string> sent_listings;
    // Leaves out the token and organization requests, so that what remains can be compared in
    // order with sequential_requests.
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(sent_listings), [](const std::string& target) {
      return target.starts_with("GET /api/v1/customertenants/") ||
             target.starts_with("GET /api/v1/subscriptions/");
    });
    EXPECT_EQ(sent_listings, listings) << name;
  }
  // One connection, so one request at a time.
  EXPECT_EQ(server.most_at_once(), 1u);

  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::size_t connections = server.connections();
    const std::size_t requests = server.requests().size();
    const RunResult result = run(with_jobs("8", commands[i]));
    const std::string name = ::testing::PrintToString(commands[i]);
    EXPECT_EQ(result.status, one_job[i].status) << name;
    EXPECT_EQ(result.out, one_job[i].out) << name;
    // Also compares the order of the skip lines: Customer 5 before Customer 17, whichever answer
    // came in first.
    EXPECT_EQ(result.err, one_job[i].err) << name;
    EXPECT_LE(server.connections() - connections, 8u) << name;

    auto sent = targets(server.requests(), requests);
    auto expected = one_job_requests[i];
    // With eight jobs the order of sending varies from run to run, so both lists are sorted. Equal
    // sorted lists still prove that no request was left out or sent twice.
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << name;
  }
  // Without this lower bound the test would also pass if `--jobs 8` worked through the requests
  // one by one.
  EXPECT_GT(server.most_at_once(), 1u);
  EXPECT_LE(server.most_at_once(), 8u);
  // Covers both loops: without `--retries`, neither the HTTP 500 nor the unreadable body leads to
  // a wait.
  EXPECT_TRUE(time->sleeps.empty());
}

TEST_F(OutOfOrderApi, EightJobsStopWhenTheApiStopsAnswering) {
  // Ids 1011 to 1030, twenty customers in a row, get a connection that breaks off in the middle of
  // the body. Customer 1017, unreadable in the fixture, is among them.
  for (std::uint64_t id = k_first_id + 10; id < k_first_id + 30; ++id) {
    server.set_reply(subscriptions_target(id), {.body = std::string(64, ' '), .drop_mid_body = true});
  }
  const RunResult one_job = run({"--jobs", "1", "subscriptions", "expiring"});
  // Cuts from the last ❌ to the end of stderr, dropping the skip lines before it, since those may
  // differ with eight jobs.
  const std::string stop_line = one_job.err.substr(one_job.err.rfind("❌"));
  EXPECT_TRUE(stop_line.starts_with("❌ Cloud-iQ stopped answering: ")) << one_job.err;

  // Which customers were skipped before the stop depends on the order the
  // answers came in; the stop and its ending do not.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"subscriptions", "expiring"}, {"--format", "csv", "tree"}}) {
    // The relative path is resolved against the run's working directory, the fixture's temporary
    // directory, which is where the test looks for the file below.
    std::vector<std::string> args = {"--jobs", "8", "--out", "report.txt"};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.ends_with(stop_line)) << result.err;
    // A stopped run leaves no report behind, not even a partial one, in contrast to a run with a
    // few skipped customers, which still writes its output.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "report.txt"));
  }
}

TEST_F(ParallelRun, RetryWaitsWhatRetryAfterAsks) {
  three_customers();
  // The reference is taken before any 429 is set up; the later runs must match it once their retry
  // line is removed.
  const RunResult clean = run({"subscriptions", "expiring"});
  ASSERT_EQ(clean.status, 0) << clean.err;

  struct Case {
    std::string retry_after;
    std::chrono::milliseconds wait;
    std::string shown;
  };
  // The date form is measured against the pinned wall clock, 12:00:00 on that day, which makes 5
  // s. The last case shows the upper limit: 600 s asked for, 60 s waited, and the line on stderr
  // names the 60.
  const std::vector<Case> cases = {
      {"2", 2s, "2"},
      {"Sun, 01 Jun 2025 12:00:05 GMT", 5s, "5"},  // five seconds after the pinned now
      {"600", 60s, "60"},
  };
  for (const auto& c : cases) {
    for (const char* jobs : {"1", "8"}) {
      // `times = 1` lets the single retry find the normal listing. It has to be set anew for each
      // run, because the run before has used it up.
      server.set_reply(subscriptions_target(2), {.status = 429,
                                                 .body = "{\"Message\":\"slow down\"}",
                                                 .headers = {{"Retry-After", c.retry_after}},
                                                 .times = 1});
      // The list is shared by all six runs, and the check below expects exactly one wait.
      time->sleeps.clear();
      const RunResult result = run({"--jobs", jobs, "--retries", "1", "subscriptions", "expiring"});
      const std::string name = c.retry_after + " with --jobs " + jobs;
      EXPECT_EQ(result.status, 0) << name << result.err;
      EXPECT_EQ(result.out, clean.out) << name;
      EXPECT_EQ(time->sleeps, std::vector<std::chrono::milliseconds>{c.wait}) << name;
      const std::string line = "  ↻ Retrying customer Beta (2) in " + c.shown +
                               "s (1/1): HTTP 429 Too Many Requests — {\"Message\":\"slow down\"}\n";
      std::string err = result.err;
      const std::size_t at = err.find(line);
      ASSERT_NE(at, std::string::npos) << name << err;
      // Taking out the one retry line must leave the reference text exactly, which rules out a
      // second retry line or a skip line elsewhere.
      EXPECT_EQ(err.erase(at, line.size()), clean.err) << name;
    }
  }
}

// A 429 holds back every new request, not just the one it answered: once
// Alpha's listing is told to wait, Beta's and Gamma's answers free their
// slots, yet Delta and Epsilon are only asked for after the wait.
TEST_F(ParallelRun, A429PausesEveryRequest) {
  server.service().set_customers({{.id = 1, .name = "Alpha", .domain = std::nullopt},
                                  {.id = 2, .name = "Beta", .domain = std::nullopt},
                                  {.id = 3, .name = "Gamma", .domain = std::nullopt},
                                  {.id = 4, .name = "Delta", .domain = std::nullopt},
                                  {.id = 5, .name = "Epsilon", .domain = std::nullopt}});
  for (std::uint64_t id = 1; id <= 5; ++id) server.service().set_subscriptions(id, subscriptions_of(id, 2));
  server.set_reply(subscriptions_target(1),
                   {.status = 429, .body = "slow down", .headers = {{"Retry-After", "2"}}, .times = 1});
  // The delays keep Beta and Gamma in flight while Alpha's 429 arrives, so their slots become free
  // only after the pause has begun.
  server.set_delay(subscriptions_target(2), 300ms);
  server.set_delay(subscriptions_target(3), 300ms);

  std::vector<std::size_t> requests_at_sleep;
  HttpOptions http = pinned_http(time);
  // The capture copies the old callback before the assignment replaces it; calling http.sleep from
  // inside would call this lambda again without end. The request count is taken before the pinned
  // clock moves on, so it shows what had been sent when the wait started.
  http.sleep = [&, pinned = http.sleep](std::chrono::milliseconds duration) {
    requests_at_sleep.push_back(server.requests().size());
    pinned(duration);
  };
  const RunResult result =
      run_tarvik(Invocation{.args = {"--jobs", "3", "--retries", "1", "subscriptions", "expiring"},
                            .env = credentials_env(),
                            .cwd = dir.path(),
                            .http = http,
                            .api_base = server.base_url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(time->sleeps, std::vector<std::chrono::milliseconds>{2s});
  const auto requests = server.requests();
  const auto first_listing = std::find_if(requests.begin(), requests.end(), [](const auto& request) {
    return request.target.starts_with("/api/v1/subscriptions/");
  });
  // The three first listings, and nothing more, went out before the wait.
  ASSERT_EQ(requests_at_sleep.size(), 1u);
  // The index of the first listing equals the number of requests before it. With token,
  // organizations and customers ahead, that is 3, so 6 requests are expected at the wait; 7 would
  // mean that Delta had been asked for too early.
  EXPECT_EQ(requests_at_sleep[0], static_cast<std::size_t>(first_listing - requests.begin()) + 3);
  // Alpha is asked for twice, the refused request and its retry.
  EXPECT_EQ(requests_to(subscriptions_target(1)), 2u);
}

// The organization stage lists with the same retries as the reports.
TEST_F(ParallelRun, TheOrganizationListingIsSentAgain) {
  three_customers();
  const RunResult clean = run({"subscriptions", "expiring"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // The target is the bare path, so the reply does not depend on the query the client adds to it.
  server.set_reply("/api/v1/organizations/",
                   {.status = 503, .body = "busy", .headers = {{"Retry-After", "1"}}, .times = 1});
  const RunResult result = run({"--retries", "1", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, clean.out);
  const std::string line =
      "  ↻ Retrying the organization listing in 1s (1/1): HTTP 503 Service Unavailable — busy\n";
  std::string err = result.err;
  const std::size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.erase(at, line.size()), clean.err);
}

// Busy and gateway answers (429, 502, 503, 504) and a body that breaks off are sent again; 500,
// 404 and 401 are not, even with a retry to spare. A customer that is not retried is skipped,
// which gives status 1.
TEST_F(ParallelRun, WhatIsSentAgain) {
  three_customers();
  struct Case {
    Reply first;
    bool retried;
  };
  const std::vector<Case> cases = {
      {{.status = 429, .body = "busy"}, true},
      {{.status = 502, .body = "bad gateway"}, true},
      {{.status = 503, .body = "busy"}, true},
      {{.status = 504, .body = "late"}, true},
      {{.body = std::string(64, ' '), .drop_mid_body = true}, true},
      {{.status = 500, .body = "failure"}, false},
      {{.status = 404, .body = "gone"}, false},
      {{.status = 401, .body = "denied"}, false},
  };
  for (const auto& c : cases) {
    Reply once = c.first;
    // Limits the fault to one answer, so a retried request succeeds and the two outcomes differ in
    // both request count and status.
    once.times = 1;
    server.set_reply(subscriptions_target(2), once);
    const std::size_t before = requests_to(subscriptions_target(2));
    const RunResult result = run({"--retries", "1", "subscriptions", "expiring"});
    const std::string name = std::to_string(c.first.status) + " " + c.first.body;
    EXPECT_EQ(requests_to(subscriptions_target(2)) - before, c.retried ? 2u : 1u) << name;
    EXPECT_EQ(result.status, c.retried ? 0 : 1) << name << result.err;
    EXPECT_EQ(result.err.find("↻ Retrying") != std::string::npos, c.retried) << name << result.err;
    // Starts the next case with no reply left over from this one.
    server.clear_replies();
  }
}

// Beta stays down for both runs. The second must end like the first, with the same status and
// report, and differ only by the retry lines in front of the skip line.
TEST_F(ParallelRun, RetriesSpentSkipTheCustomerAsWithoutThem) {
  three_customers();
  server.set_reply(subscriptions_target(2), {.status = 503, .body = "down"});
  const RunResult without = run({"subscriptions", "expiring"});
  // Shows that no retry happens by default, and also that the sleeps read further down all belong
  // to the second run.
  ASSERT_TRUE(time->sleeps.empty());
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find("  ⚠ Skipped customer Beta (2): HTTP 503 Service Unavailable — down\n"),
            std::string::npos)
      << without.err;
  EXPECT_TRUE(without.err.ends_with("❌ Incomplete report: 1 customer(s) could not be read\n")) << without.err;

  const std::size_t before = requests_to(subscriptions_target(2));
  const RunResult result = run({"--retries", "2", "subscriptions", "expiring"});
  // The first request plus two retries.
  EXPECT_EQ(requests_to(subscriptions_target(2)) - before, 3u);
  EXPECT_EQ(result.status, without.status);
  EXPECT_EQ(result.out, without.out);
  // Back-off without Retry-After: at least a second, and longer each time.
  ASSERT_EQ(time->sleeps.size(), 2u);
  EXPECT_GE(time->sleeps[0], 1s);
  EXPECT_GT(time->sleeps[1], time->sleeps[0]);

  // The lines say the waits in seconds, to a tenth.
  const auto shown = [](std::chrono::milliseconds wait) {
    // Rounds to the nearest tenth: 1250 ms gives 1300 / 100 = 13 and "1.3", while 2000 ms gives 20
    // and "2", whole seconds being written without a decimal.
    const auto tenths = (wait.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
  };
  const std::string retries = "  ↻ Retrying customer Beta (2) in " + shown(time->sleeps[0]) +
                              "s (1/2): HTTP 503 Service Unavailable — down\n"
                              "  ↻ Retrying customer Beta (2) in " +
                              shown(time->sleeps[1]) + "s (2/2): HTTP 503 Service Unavailable — down\n";
  const std::string skipped = "  ⚠ Skipped customer Beta (2)";
  std::string expected = without.err;
  // Both retry lines belong directly before Beta's skip line, as the customer is given up only
  // after the last retry.
  expected.insert(expected.find(skipped), retries);
  EXPECT_EQ(result.err, expected);
}

// The name carries a terminal title sequence and the body a clear-screen one. On stderr the ESC
// and BEL characters become U+FFFD and the line break a space, so the text can neither control the
// terminal nor split the retry line.
TEST_F(ParallelRun, RetryLineShowsApiTextWithItsControlsReplaced) {
  server.service().set_customers({{.id = 2, .name = "Beta\x1b]0;owned\x07", .domain = std::nullopt}});
  server.set_reply(subscriptions_target(2), {.status = 503,
                                             .body = "<html>\n<h1>Busy</h1>\x1b[2J</html>",
                                             .headers = {{"Retry-After", "1"}},
                                             .times = 1});
  const RunResult result = run({"--retries", "1", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(
      result.err.find("\n  ↻ Retrying customer Beta\uFFFD]0;owned\uFFFD (2) in 1s (1/1): HTTP 503 Service "
                      "Unavailable — <html> <h1>Busy</h1>\uFFFD[2J</html>\n"),
      std::string::npos)
      << result.err;
}

TEST_F(ParallelRun, TokenRequestIsNeverRetried) {
  three_customers();
  // No `times` limit, so a retry would be refused as well; that there was none is seen from the
  // recorded requests, not from the result.
  server.set_reply("/api/v1/connect/token", {.status = 503, .body = "token service busy"});
  const RunResult result = run({"--retries", "3", "--jobs", "8", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner() + "❌ Auth failed (HTTP 503 Service Unavailable): token service busy\n");
  // Reads the server's record from its beginning: one token request, and nothing sent after it
  // failed.
  EXPECT_EQ(targets(server.requests(), 0), std::vector<std::string>{"POST /api/v1/connect/token"});
  EXPECT_TRUE(time->sleeps.empty());
}

TEST_F(ParallelRun, ProgressLineOnlyOnATerminal) {
  three_customers();
  server.set_reply(subscriptions_target(2), {.status = 500, .body = "boom"});
  // Used up by one run, hence set on Gamma again before the second run. Beta's 500 has no limit
  // and holds for both.
  const Reply busy_once{.status = 503, .body = "busy", .headers = {{"Retry-After", "1"}}, .times = 1};
  const std::string start = banner() +
                            "  ✅ Connected to Cloud-iQ API\n"
                            "  Organization: Parallel Partner (1)\n"
                            "  Fetching all customers...\n";
  const std::string skipped = "  ⚠ Skipped customer Beta (2): HTTP 500 Internal Server Error — boom\n";
  const std::string retrying =
      "  ↻ Retrying customer Gamma (3) in 1s (1/1): HTTP 503 Service Unavailable — busy\n";
  const std::string end = "❌ Incomplete report: 1 customer(s) could not be read\n";
  const auto progress = [](const char* done) {
    return "\r  Fetching subscriptions: " + std::string(done) + "/3 customers\x1b[K";
  };
  // Carriage return plus erase to end of line. It goes out before each message and each redraw, so
  // no remains of a longer progress line are left behind the new text.
  const std::string clear = "\r\x1b[K";

  server.set_reply(subscriptions_target(3), busy_once);
  const RunResult terminal = run({"--retries", "1", "subscriptions", "expiring"}, true);
  EXPECT_EQ(terminal.status, 1);
  // A skipped customer counts as done, so the count goes from 1 to 2 after Beta's line. A retry
  // does not: after Gamma's line the same 2/3 is drawn again, and 3/3 follows when the second
  // answer is in.
  EXPECT_EQ(terminal.err, start + progress("0") + clear + progress("1") + clear + skipped + progress("2") +
                              clear + retrying + progress("2") + clear + progress("3") + clear + end);

  server.set_reply(subscriptions_target(3), busy_once);
  const RunResult pipe = run({"--retries", "1", "subscriptions", "expiring"});
  EXPECT_EQ(pipe.status, 1);
  EXPECT_EQ(pipe.out, terminal.out);
  // The same messages in the same order, without any progress line or escape sequence.
  EXPECT_EQ(pipe.err, start + skipped + retrying + end);
}

// No customer has subscriptions here, which still gives status 0. Going from 999 to 1,000 checks
// the thousands separator on both sides of the slash and that eight jobs still count up to the
// total.
TEST_F(ParallelRun, ProgressCountsInThousands) {
  std::vector<CustomerTenant> customers;
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    customers.push_back({.id = id, .name = "C" + std::to_string(id), .domain = std::nullopt});
  }
  server.service().set_customers(customers);
  const RunResult result = run({"--jobs", "8", "subscriptions", "expiring"}, true);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("\r  Fetching subscriptions: 999/1,000 customers\x1b[K\r\x1b[K"
                            "\r  Fetching subscriptions: 1,000/1,000 customers\x1b[K\r\x1b[K"),
            std::string::npos);
}

// Under --jobs auto, on the real clock, a request that takes far longer
// than the others is taken for one waiting in a queue in front of the API
// and sent again, but once only: the report is the one of --jobs 1.
TEST_F(ParallelRun, AutoSendsASlowRequestAgainOnceAtMost) {
  std::vector<CustomerTenant> customers;
  for (std::uint64_t id = 1; id <= 40; ++id) {
    customers.push_back({.id = id, .name = "C" + std::to_string(id), .domain = std::nullopt});
    server.service().set_subscriptions(id, subscriptions_of(id, 2));
  }
  server.service().set_customers(customers);
  const RunResult one_job = run({"--jobs", "1", "subscriptions", "expiring"});
  ASSERT_EQ(one_job.status, 0) << one_job.err;
  // Set after the reference run, so that one stays fast. Answers of about 2 ms against one of 400
  // ms make the slow request stand out clearly.
  server.set_latency(2ms);
  server.set_delay(subscriptions_target(3), 400ms);
  const std::size_t before = requests_to(subscriptions_target(3));
  // Passes no `http` options, unlike run(): on the pinned clock, which moves only during sleeps, a
  // request would never appear slow.
  const RunResult result = run_tarvik(Invocation{.args = {"--jobs", "auto", "subscriptions", "expiring"},
                                                 .env = credentials_env(),
                                                 .cwd = dir.path(),
                                                 .api_base = server.base_url()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, one_job.out);
  // Equal stderr means that the second sending is not announced.
  EXPECT_EQ(result.err, one_job.err);
  EXPECT_GE(requests_to(subscriptions_target(3)) - before, 1u);
  // Two requests are allowed but not required, since the decision depends on real timing; a third
  // would break the rule of once at most.
  EXPECT_LE(requests_to(subscriptions_target(3)) - before, 2u);
}

// `--jobs auto` against an API that takes 10 GETs a second with a bucket of
// 5, its clock the run's pinned one: it refills only while the run waits.
class RateLimitedApi : public ParallelRun {
 protected:
  static constexpr std::uint64_t k_customers = 60;

  RateLimitedApi() {
    std::vector<CustomerTenant> customers;
    for (std::uint64_t id = 1; id <= k_customers; ++id) {
      customers.push_back({.id = id, .name = "Customer " + std::to_string(id), .domain = std::nullopt});
      server.service().set_subscriptions(id, subscriptions_of(id, 2));
    }
    server.service().set_customers(customers);
  }

  // With the defaults an empty bucket is full again after half a second of waiting, 5 / 10 s.
  // `retry_after` is sent as it is with the refusals and need not agree with the actual rate.
  void limit(const std::string& retry_after, double per_second = 10, double depth = 5) {
    // The clock holds shared_now by value. The server belongs to the base class and is destroyed
    // after this class's members, so a reference to the member would dangle while the server still
    // exists.
    server.set_rate_limit(testing::RateLimit{
        .per_second = per_second, .depth = depth, .retry_after = retry_after, .clock = [now = shared_now] {
          return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
        }});
  }

  // As run(), the server's clock moved along with the run's.
  RunResult run_limited(std::vector<std::string> args, bool err_is_terminal = false) {
    HttpOptions http = pinned_http(time);
    // Wraps the pinned sleep, so each wait of the run also lets the bucket refill. With plain
    // run() the server's clock would stand still and the bucket would never gain a request.
    http.sleep = [pinned = http.sleep, time = time, now = shared_now](std::chrono::milliseconds duration) {
      pinned(duration);
      // Comes after pinned(), which has moved time->now; storing first would leave the server one
      // wait behind.
      now->store(time->now.time_since_epoch().count());
    };
    return run_tarvik(Invocation{.args = std::move(args),
                                 .env = credentials_env(),
                                 .cwd = dir.path(),
                                 .http = http,
                                 .api_base = server.base_url(),
                                 .err_is_terminal = err_is_terminal});
  }

  // Atomic because the server reads it for its limit while the run stores to it. Holds ticks of
  // steady_clock since its epoch, from which the lambda in limit() builds a time point.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> shared_now =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

// The reference run is made before limit() is called, so it meets no refusals and its output can
// be compared directly.
TEST_F(RateLimitedApi, AutoReadsEveryCustomerWithinTheLimit) {
  const RunResult one_job = run({"--jobs", "1", "subscriptions", "expiring"});
  ASSERT_EQ(one_job.status, 0) << one_job.err;
  for (const char* retry_after : {"1", "2"}) {
    limit(retry_after);
    time->sleeps.clear();
    const std::size_t requests = server.requests().size();
    const std::size_t refused = server.refused();
    const RunResult result = run_limited({"--jobs", "auto", "subscriptions", "expiring"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, one_job.out);
    EXPECT_EQ(result.err, one_job.err);
    // Every refused request was sent again (without --retries) and read.
    const std::size_t sent = server.requests().size() - requests;
    // Taking the refusals away leaves one answer per request needed: 60 listings and 3 others make
    // 63, so 70 sent would go with exactly 7 refused.
    const std::size_t answered = sent - (server.refused() - refused);
    EXPECT_EQ(answered, k_customers + 3) << "token, organizations, customers, one listing each";
    EXPECT_GT(server.refused(), refused);
    // Refusals show that the run tested the limit; keeping them under a quarter shows that it
    // slowed down instead of asking blindly.
    EXPECT_LT(server.refused() - refused, sent / 4);
    // Each refusal held every request back for what Retry-After asked.
    const std::chrono::milliseconds asked{std::stoi(retry_after) * 1000};
    EXPECT_NE(std::find(time->sleeps.begin(), time->sleeps.end(), asked), time->sleeps.end()) << retry_after;
    // Lifts the limit so the second value of Retry-After starts with a new one.
    server.set_rate_limit(std::nullopt);
  }
}

TEST_F(RateLimitedApi, ThrottlingLeavesTheRetriesForFailures) {
  // Replaces the fixture's 60 customers with three, so each reply set below concerns a known one.
  three_customers();
  const Reply bad_gateway{
      .status = 502, .body = "bad gateway", .headers = {{"Retry-After", "1"}}, .times = 1};
  server.set_reply(subscriptions_target(3), bad_gateway);
  const RunResult one_job = run({"--jobs", "1", "--retries", "1", "subscriptions", "expiring"});
  ASSERT_EQ(one_job.status, 0) << one_job.err;
  ASSERT_NE(one_job.err.find("  ↻ Retrying customer Gamma (3) in 1s (1/1): HTTP 502 Bad Gateway"),
            std::string::npos);

  server.set_reply(subscriptions_target(3), bad_gateway);
  const std::size_t before = requests_to(subscriptions_target(2));
  // Three refusals against a budget of one retry: if throttling used up retries, Beta would be
  // skipped. Gamma's 502 does use its retry and prints its line, as in the reference run.
  server.set_reply(subscriptions_target(2),
                   {.status = 429, .body = "slow down", .headers = {{"Retry-After", "1"}}, .times = 3});
  const RunResult result = run({"--jobs", "auto", "--retries", "1", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, one_job.out);
  EXPECT_EQ(result.err, one_job.err);  // throttling is sent again silently
  // Three refused requests and the one that was answered.
  EXPECT_EQ(requests_to(subscriptions_target(2)) - before, 4u);
}

// An API that takes a request every 30 s: the run is slow, with more than
// ten minutes spent waiting out refusals, but reads every customer.
TEST_F(RateLimitedApi, AutoGoesAsSlowAsTheApiNeeds) {
  const RunResult one_job = run({"--jobs", "1", "subscriptions", "expiring"});
  ASSERT_EQ(one_job.status, 0) << one_job.err;
  // A bucket of one that refills every 30 s of pinned time, so two requests in quick succession
  // already bring a refusal.
  limit("30", 1.0 / 30, 1);
  const std::size_t requests = server.requests().size();
  const RunResult result = run_limited({"--jobs", "auto", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, one_job.out);
  EXPECT_EQ(result.err, one_job.err);
  const std::size_t refused = server.refused();
  EXPECT_GT(refused, 0u);
  // Paced below one request a second: most requests are answered.
  EXPECT_LT(refused, (server.requests().size() - requests) / 4);
  std::chrono::milliseconds slept{0};
  for (const auto wait : time->sleeps) slept += wait;
  // The two besides the customers are the organization and customer listings: 62 requests at 30 s
  // each, 1860 s or 31 minutes, all of it on the pinned clock.
  EXPECT_GE(slept, (k_customers + 2) * 30s);
}

// Ten minutes in which every answer is a refusal end the run, however many
// requests were refused meanwhile. The run sees the ten minutes at an
// answer, and refused requests go out at two minutes apart at the slowest,
// so it ends within twelve.
TEST_F(RateLimitedApi, TenMinutesOfNothingButRefusalsEndTheRun) {
  // Set on the path alone so that it covers the listings of all customers, and without `times` so
  // that it never runs out. The token, organization and customer requests still succeed, and the
  // refusals start with the first listing.
  server.set_reply("/api/v1/subscriptions/",
                   {.status = 429, .body = "slow down", .headers = {{"Retry-After", "60"}}});
  const RunResult result = run({"--jobs", "auto", "subscriptions", "expiring"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.ends_with("\n❌ Cloud-iQ kept refusing requests (429) for 10 minutes\n"))
      << result.err;
  std::chrono::milliseconds slept{0};
  // The pinned clock moves only by these waits, so their sum is the time the run believes has
  // passed.
  for (const auto wait : time->sleeps) slept += wait;
  EXPECT_GE(slept, 10min);
  EXPECT_LE(slept, 12min);
}

TEST_F(RateLimitedApi, ProgressShowsTheRequestsInFlightOnATerminal) {
  three_customers();
  const RunResult terminal = run({"--jobs", "auto", "subscriptions", "expiring"}, true);
  EXPECT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("\r  Fetching subscriptions: 0/3 customers (0 in flight)\x1b[K"),
            std::string::npos)
      << terminal.err;
  // The number in flight is left open, since it depends on timing; only the first line, drawn
  // before any listing is sent, has a fixed 0.
  EXPECT_NE(terminal.err.find("\r  Fetching subscriptions: 3/3 customers ("), std::string::npos)
      << terminal.err;
  const RunResult pipe = run({"--jobs", "auto", "subscriptions", "expiring"});
  EXPECT_EQ(pipe.err.find("in flight"), std::string::npos) << pipe.err;
}

// Needs no server: the arguments are turned down with status 2 before any request is made, and
// only the banner and the usage error are printed, on stderr.
TEST(ParallelOptions, OutOfRangeCountsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Two kinds of message: a number outside the limits names the range, while text that is no
  // unsigned number, such as -1, is an invalid digit. AUTO belongs to the second kind because the
  // keyword is matched in lower case only.
  const std::vector<Case> cases = {
      {{"--jobs", "0", "tree"}, "invalid value '0' for '--jobs <N>': 0 is not in 1..=32"},
      {{"--jobs", "33", "tree"}, "invalid value '33' for '--jobs <N>': 33 is not in 1..=32"},
      {{"--jobs=-1", "tree"}, "invalid value '-1' for '--jobs <N>': invalid digit found in string"},
      {{"--jobs", "AUTO", "tree"}, "invalid value 'AUTO' for '--jobs <N>': invalid digit found in string"},
      {{"--retries", "11", "tree"}, "invalid value '11' for '--retries <N>': 11 is not in 0..=10"},
      {{"--retries", "x", "tree"}, "invalid value 'x' for '--retries <N>': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const RunResult result = run_tarvik(Invocation{.args = c.args, .env = credentials_env()});
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              banner() + "error: " + c.message +
                  "\n\nUsage: tarvik [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  }
}

// tests/h2_server.py, an HTTP/2-only Cloud-iQ API over TLS, running as a
// child process for the life of the object.
class H2Server {
 public:
  // Starts the child and blocks until it prints its port as its first line, which also means that
  // it is ready to be asked. If it cannot start or prints no number, port_ stays 0 and running()
  // is false.
  explicit H2Server(const std::string& python) {
    // The single quotes keep a path with spaces in one shell argument. TARVIK_SOURCE_DIR has to be
    // a string literal, as it is joined to its neighbours at compile time.
    const std::string command = "'" + python + "' '" TARVIK_SOURCE_DIR "/tests/h2_server.py' '" +
                                FakeServer::ca_file() + "' '" + FakeServer::key_file() + "'";
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) port_ = std::atoi(line);
  }
  ~H2Server() {
    // Must come before pclose, which waits for the child to exit; without the request to quit, the
    // destructor would hang on a server that is still running.
    if (port_ > 0) get("/quit");
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  // A copy would stop the same child and close the same pipe a second time.
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  bool running() const { return port_ > 0; }
  // Makes the server drop the first connection that has `streams` API
  // requests open.
  void abort_once(int streams) const { get("/abort-once?streams=" + std::to_string(streams)); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Returns the connections and the most streams at once of the API
  // requests since the last call.
  std::pair<int, int> take_stats() const {
    // Parses without exceptions, so an empty or broken answer becomes a value that is no object
    // and ends as {-1, -1}, which no check in the tests accepts.
    const auto stats = nlohmann::json::parse(get("/stats"), nullptr, false);
    if (!stats.is_object()) return {-1, -1};
    return {stats.value("connections", -1), stats.value("most_streams", -1)};
  }

 private:
  std::string get(const std::string& path) const {
    HttpOptions options;
    options.ca_file = FakeServer::ca_file();
    // A new client for each call keeps these control requests off the connections of the run being
    // measured. If creating it or the request itself fails, the caller gets an empty string.
    auto client = HttpClient::create(options);
    if (!client) return "";
    auto answer = client->perform({.url = base_url() + path, .headers = {}});
    return answer ? answer->body : "";
  }

  std::FILE* pipe_ = nullptr;
  int port_ = 0;
};

// `subscriptions expiring` against the HTTP/2-only API, with `jobs` requests
// at once.
class Http2 : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so the bodies can use `server` without
  // checking it. A server that fails to start ends the test in the same place, but as a failure.
  void SetUp() override {
    const auto python = testing::python_with("h2");
    if (!python) GTEST_SKIP() << "no python3 on PATH can import h2 (Debian package python3-h2)";
    server.emplace(*python);
    ASSERT_TRUE(server->running());
  }

  // Uses the real clock and no `--retries`, and trusts the certificate authority whose file the
  // server was started with.
  RunResult run(const char* jobs) const {
    HttpOptions http;
    http.ca_file = FakeServer::ca_file();
    return run_tarvik(Invocation{.args = {"--jobs", jobs, "subscriptions", "expiring"},
                                 .env = credentials_env(),
                                 .http = http,
                                 .api_base = server->base_url()});
  }

  // Optional because the Python interpreter it needs is known only in SetUp; it stays empty when
  // the test is skipped.
  std::optional<H2Server> server;
};

TEST_F(Http2, EightJobsShareOneConnection) {
  const RunResult one_job = run("1");
  EXPECT_EQ(one_job.status, 0) << one_job.err;
  EXPECT_NE(one_job.out.find("H2 Customer 6"), std::string::npos) << one_job.out;
  // Reading the figures also resets them, so the pair read after the next run covers the eight
  // jobs alone.
  EXPECT_EQ(server->take_stats(), std::make_pair(1, 1));

  const RunResult eight_jobs = run("8");
  const auto [connections, most_streams] = server->take_stats();
  EXPECT_EQ(connections, 1);
  // More than one stream on a single connection shows real multiplexing; one connection alone
  // could also mean that the requests took turns.
  EXPECT_GT(most_streams, 1);
  EXPECT_LE(most_streams, 8);
  EXPECT_EQ(eight_jobs.status, one_job.status);
  EXPECT_EQ(eight_jobs.out, one_job.out);
  EXPECT_EQ(eight_jobs.err, one_job.err);
}

// The connection that eight jobs share breaks with requests open on it:
// each is sent again once on a new connection, unannounced, and the run
// ends as one job's does.
TEST_F(Http2, ASharedConnectionThatBreaksIsOpenedAgain) {
  const RunResult one_job = run("1");
  EXPECT_EQ(one_job.status, 0) << one_job.err;
  // Throws away the figures of the one-job run, whose connection would otherwise count towards the
  // two expected below.
  server->take_stats();

  // Set after the reference run, and at four open requests, so the connection breaks while several
  // jobs depend on it.
  server->abort_once(4);
  const RunResult eight_jobs = run("8");
  EXPECT_GE(server->take_stats().first, 2);  // the connection was opened again
  EXPECT_EQ(eight_jobs.status, one_job.status);
  EXPECT_EQ(eight_jobs.out, one_job.out);
  // No retry line appears, although requests were sent again and `--retries` was not given.
  EXPECT_EQ(eight_jobs.err, one_job.err);
}

}  // namespace
}  // namespace tarvik
