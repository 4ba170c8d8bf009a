/*
 * Turns sample data files into records and checks them from both ends: small inline texts against
 * the records or the error that read_sample_data returns, and the committed file as it is served
 * over HTTP. In the served tests the records go through sample::serve into the service of a
 * FakeServer and are read back by ApiClient or by whole runs of the program through run_tarvik.
 * The reader works from a date handed to it, so relative dates come out the same on any day.
 * Loading has to succeed before serving, which is why those tests stop at a failed read.
 */
#include "sample_api/sample_data.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "api/api_client.hpp"
#include "fake_server.hpp"
#include "harness.hpp"
#include "report/cancellation.hpp"
#include "report/display.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using sample::read_sample_data;

// Two days before the end of a leap year, so small offsets already cross a month and a year: 2
// days on is 2025-01-01, and 366 days back is 2023-12-30, since 29 February 2024 lies between.
constexpr std::chrono::sys_days k_today = std::chrono::year{2024} / 12 / 30;

TEST(SampleData, TurnsRelativeDatesIntoDateTimesFromToday) {
  // The three subscriptions cover the spellings the reader takes: id, Id, and a positional array
  // whose first element is the id. The tenant is positional as well, so 31 is the key of its
  // subscriptions below.
  const char* file = R"({
    "organizations": [{"Id": 7, "Name": "Partner"}],
    "customers": [
      {"organization_id": 7, "tenant": [31, "Positional", null],
       "subscriptions": [
         {"id": 1, "end_date": {"in_days": 0}, "commitment_end_date": "9999-12-31T00:00:00"},
         {"Id": 2, "StartDate": {"in_days": -366, "time": "T12:00:00.5Z"}, "EndDate": {"in_days": 2}},
         [3, null, null, null, null, {"in_days": 33}, null, null, null, null, null, null, null, null, null]
       ]}
    ]})";
  const auto data = read_sample_data(file, k_today);
  ASSERT_TRUE(data.has_value()) << data.error();
  // Records are kept as compact JSON text with their members in file order, so the comparison is
  // on exact strings: the blanks of the input are gone, but StartDate still stands before EndDate.
  EXPECT_EQ(data->organizations, std::vector<std::string>{R"({"Id":7,"Name":"Partner"})"});
  EXPECT_EQ(data->customers.at(7), std::vector<std::string>{R"([31,"Positional",null])"});
  // A relative date becomes the day plus its time, T00:00:00 where none is given and the given
  // text unchanged otherwise, as in T12:00:00.5Z. In the array the object at index 5 is replaced
  // in place: 33 days from 30 December are 2 to New Year and 31 more, so 2025-02-01. Dates already
  // written out pass through.
  EXPECT_EQ(
      data->subscriptions.at(31),
      (std::vector<std::string>{
          R"({"id":1,"end_date":"2024-12-30T00:00:00","commitment_end_date":"9999-12-31T00:00:00"})",
          R"({"Id":2,"StartDate":"2023-12-30T12:00:00.5Z","EndDate":"2025-01-01T00:00:00"})",
          R"([3,null,null,null,null,"2025-02-01T00:00:00",null,null,null,null,null,null,null,null,null])"}));
}

TEST(SampleData, RejectsAFaultyFileNamingTheEntry) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string org = R"("organizations": [{"Id": 7}], )";
  // ID is not accepted as a spelling of the id, while Id and id are the same member: tenants with
  // Id 1 and id 1 count as one customer used twice, even though they stand in separate entries.
  const Case cases[] = {
      {R"({"organizations": []})", R"(expected an object with the arrays "organizations" and "customers")"},
      {R"({"organizations": [{"Name": "x"}], "customers": []})",
       R"(organization without an id: {"Name":"x"})"},
      {"{" + org + R"("customers": [{"organization_id": 8, "tenant": {"Id": 1}, "subscriptions": []}]})",
       R"(customer entry 1: "organization_id" is not one of the organizations)"},
      {"{" + org + R"("customers": [{"organization_id": 7, "tenant": {"ID": 1}, "subscriptions": []}]})",
       "customer entry 1: the tenant has no id"},
      {"{" + org + R"("customers": [{"organization_id": 7, "tenant": {"Id": 1}, "subscriptions": []},)" +
           R"({"organization_id": 7, "tenant": {"id": 1}, "subscriptions": []}]})",
       "customer entry 2: customer id 1 is used twice"},
      {"{" + org +
           R"("customers": [{"organization_id": 7, "tenant": {"Id": 1}, "subscriptions": [{"Id": 5},)" +
           R"({"Name": "no id"}]}]})",
       "customer entry 1: a subscription has no id"},
      {"{" + org + R"("customers": [{"organization_id": 7, "tenant": {"Id": 1},)" +
           R"("subscriptions": [{"Id": 5, "EndDate": {"in_days": 1.5}}]}]})",
       R"("in_days" must be a whole number)"},
      {"{" + org + R"("customers": [{"organization_id": 7, "tenant": {"Id": 1},)" +
           R"("subscriptions": [{"Id": 5, "EndDate": {"in_days": 1, "at": "noon"}}]}]})",
       R"(a relative date takes only "in_days" and "time", not "at")"},
  };
  for (const auto& c : cases) {
    const auto data = read_sample_data(c.text, k_today);
    ASSERT_FALSE(data.has_value()) << c.text;
    EXPECT_EQ(data.error(), c.error) << c.text;
  }
  // A text cut off inside the array fails in the JSON parser, whose own wording follows the
  // prefix, so only the prefix is compared.
  const auto broken = read_sample_data("{\"organizations\": [", k_today);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("not valid JSON: ", 0), 0u) << broken.error();
}

// The committed data set, served as the sample API serves it, reads back
// whole through tarvik's own client: both organizations, every customer
// (also one by one) and every subscription, in both key forms and the
// positional one.
TEST(SampleData, CommittedDataSetReadsBackThroughTheApiClient) {
  // The path comes from the source tree, not the working directory. If the file can't be opened
  // the text stays empty, which is no JSON document, and the check of data stops the test.
  std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/tools/sample_api/sample-data.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto data = read_sample_data(text.str(), k_today);
  ASSERT_TRUE(data.has_value()) << data.error();

  testing::FakeServer server;
  server.service().set_token("sample");
  sample::serve(*data, server.service());

  auto chosen = choose_organization(
      ApiClient::for_account(HttpClient::create().value(), server.base_url(), "sample"), std::nullopt);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->lines,
            "  Multiple organizations found:\n"
            "    54120 — Nordlys IT Partner AS\n"
            "    54121 — Nordlys IT Partner Sverige AB\n"
            "  Using first one. Override with --org <id>\n"
            "  Organization: Nordlys IT Partner AS (54120)\n");

  const auto now = std::chrono::sys_days{k_today} + 15h;
  // Windows that close within 72 hours, seen at the first and the last
  // second of the day.
  const std::chrono::system_clock::time_point day_ends[] = {std::chrono::sys_days{k_today},
                                                            std::chrono::sys_days{k_today} + 24h - 1s};
  std::size_t cancellable[2] = {0, 0};
  std::set<std::uint64_t> customers_seen;
  std::size_t subscriptions_seen = 0;
  for (const std::uint64_t organization : {54120u, 54121u}) {
    ApiClient client(HttpClient::create().value(), server.base_url(), "sample", organization);
    const auto customers = client.get_customers();
    ASSERT_TRUE(customers.has_value()) << customers.error();
    EXPECT_EQ(customers->size(), data->customers.at(organization).size());
    std::size_t expiring = 0;
    for (const CustomerTenant& customer : *customers) {
      customers_seen.insert(customer.id);
      const auto one = client.get_customer(customer.id);
      ASSERT_TRUE(one.has_value()) << one.error();
      EXPECT_EQ(one->id, customer.id);

      const auto subscriptions = client.get_subscriptions(customer.id);
      ASSERT_TRUE(subscriptions.has_value()) << subscriptions.error();
      // at() throws for a customer the data set has no subscription list for, so a customer
      // without subscriptions needs an empty list, not a missing one.
      EXPECT_EQ(subscriptions->size(), data->subscriptions.at(customer.id).size()) << customer.id;
      subscriptions_seen += subscriptions->size();
      for (const Subscription& subscription : *subscriptions) {
        if (in_expiry_window(subscription, 30, now)) ++expiring;
        if (const auto deadline = cancellation_deadline(subscription)) {
          for (std::size_t i = 0; i < 2; ++i) {
            // Both limits are inclusive: a deadline at 2025-01-02T00:00:00 is 72h after the first
            // moment and 48h 1s after the last, so it counts for both. One at noon on 30 December
            // counts for the first only, as it is already past by 11h 59m 59s at the last.
            const auto left = time_until(*deadline, day_ends[i]);
            if (left >= 0s && left <= 72h) ++cancellable[i];
          }
        }
      }
    }
    EXPECT_GT(expiring, 0u) << "organization " << organization;
  }
  EXPECT_GT(cancellable[0], 0u);
  EXPECT_GT(cancellable[1], 0u);
  EXPECT_EQ(customers_seen.size(), data->subscriptions.size());
  std::size_t subscriptions_in_file = 0;
  for (const auto& [customer, subscriptions] : data->subscriptions)
    subscriptions_in_file += subscriptions.size();
  EXPECT_EQ(subscriptions_seen, subscriptions_in_file);
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// The sample data set's listing of each organization's subscriptions, in
// every key form it serves, gives every customer what its own listing does.
TEST(SampleData, BulkListingGivesEachCustomerItsOwn) {
  std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/tools/sample_api/sample-data.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto data = sample::read_sample_data(text.str(), std::chrono::year{2024} / 12 / 30);
  ASSERT_TRUE(data.has_value()) << data.error();
  testing::FakeServer server;
  sample::serve(*data, server.service());
  const auto run = [&](std::vector<std::string> args) {
    return testing::run_tarvik(
        {.args = std::move(args), .env = testing::credentials_env(), .api_base = server.base_url()});
  };
  for (const char* organization : {"54120", "54121"}) {
    for (const char* command : {"export", "tree"}) {
      // The command word has to stay last here: the next line reads args.back() to decide whether
      // the words of the export follow it.
      std::vector<std::string> args = {"--org", organization, "--format", "csv", command};
      if (args.back() == "export") args.insert(args.end(), {"licenses", "--full"});
      const testing::RunResult per_customer = run(args);
      ASSERT_EQ(per_customer.status, 0) << per_customer.err;
      for (const char* jobs : {"1", "8"}) {
        std::vector<std::string> bulk = {"--bulk", "--jobs", jobs};
        bulk.insert(bulk.end(), args.begin(), args.end());
        const testing::RunResult result = run(bulk);
        EXPECT_EQ(result.status, 0) << organization << " " << command << " --jobs " << jobs << result.err;
        // The CSV must match byte for byte with 1 and with 8 jobs, so neither bulk reading nor
        // parallel work may change the order of rows.
        EXPECT_EQ(result.out, per_customer.out) << organization << " " << command << " --jobs " << jobs;
      }
    }
  }
}

// The data set answers as the real API does where the records do not show
// it: a share of its listed subscriptions carry only the listing's members
// and are read in detail, two customers are removed, and a server that caps
// its pages at a handful of items changes no report.
TEST(SampleData, CommittedDataSetAnswersAsTheRealApi) {
  std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/tools/sample_api/sample-data.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto data = sample::read_sample_data(text.str(), std::chrono::year{2024} / 12 / 30);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_GE(data->details.size(), 10u);
  testing::FakeServer server;
  sample::serve(*data, server.service());
  const auto run = [&](std::vector<std::string> args) {
    return testing::run_tarvik(
        {.args = std::move(args), .env = testing::credentials_env(), .api_base = server.base_url()});
  };
  std::size_t removed = 0;
  std::set<std::string> detail_reads;
  for (const char* organization : {"54120", "54121"}) {
    const auto exported = run({"--org", organization, "--format", "csv", "export", "licenses", "--full"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    for (const auto& request : server.requests()) {
      if (request.target.starts_with("/api/v1/subscriptions/") &&
          request.target.find('?') == std::string::npos)
        detail_reads.insert(request.target);
    }
    // The counts add up over both organizations, so the total of 2 holds whether the removed
    // customers share one or not.
    if (exported.err.find("  ⚠ 1 removed customer(s) left out\n") != std::string::npos) removed += 1;
    if (exported.err.find("  ⚠ 2 removed customer(s) left out\n") != std::string::npos) removed += 2;
    EXPECT_NE(exported.err.find(" subscription(s) without an end date...\n"), std::string::npos)
        << exported.err;

    for (const char* jobs : {"1", "8"}) {
      server.service().set_page_cap(3);
      const auto capped =
          run({"--jobs", jobs, "--org", organization, "--format", "csv", "export", "licenses", "--full"});
      // Put back before the next organization, whose first export is the uncapped one the others
      // are held against.
      server.service().set_page_cap(0);
      EXPECT_EQ(capped.status, 0) << capped.err;
      EXPECT_EQ(capped.out, exported.out) << organization << " --jobs " << jobs;
    }
  }
  EXPECT_EQ(removed, 2u);
  // Only the subscriptions listed without an end date are read in detail:
  // all of them, but those of the removed customers.
  std::set<std::string> detailed;
  for (const auto& [customer, items] : data->subscriptions) {
    for (const std::string& item : items) {
      const auto listed = nlohmann::json::parse(item);
      if (!listed.is_object()) continue;
      bool dated = false;
      // A date that is present but null counts as missing, and either date in either spelling is
      // enough to make the record dated.
      for (const char* key : {"EndDate", "end_date", "CommitmentEndDate", "commitment_end_date"})
        dated = dated || (listed.contains(key) && !listed[key].is_null());
      const auto id = listed.contains("Id") ? listed["Id"] : listed["id"];
      if (!dated) detailed.insert("/api/v1/subscriptions/" + std::to_string(id.get<std::uint64_t>()) + "/");
    }
  }
  EXPECT_GE(detailed.size(), data->details.size());
  for (const std::string& target : detail_reads) EXPECT_TRUE(detailed.contains(target)) << target;
  // Undated subscriptions of the removed customers are not read, and up to 5 of those are allowed
  // for: with 20 expected targets at least 15 must have been read. Adding to the left side avoids
  // an unsigned subtraction.
  EXPECT_GE(detail_reads.size() + 5, detailed.size());
  EXPECT_FALSE(detail_reads.empty());
}

}  // namespace
}  // namespace tarvik
