/*
 * Checks what tree writes to standard output and standard error for one organization, as table,
 * CSV and JSON, at the depths Customers, Tenants and Subscriptions. A test first fills the fake
 * server, then run_tree makes the report, and the returned outcome, out_ and err_ are compared
 * with exact text. The outcome is "ok", k_incomplete when a customer had to be skipped, or the
 * message of the error that stopped the report. Several tests also count requests or watch
 * flushes, because the finished text cannot show what was fetched or when it was written.
 */
#include "report/tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "main/report_output.hpp"
#include "report_fixture.hpp"

namespace tarvik {
namespace {

// Builds a subscription from the fields that the tests vary most; the product, the commitment end
// date and the trial flag are set afterwards by the tests that need them. An empty optional leaves
// the field missing, which is how the fallbacks for name, quantity, status and end date are
// reached.
Subscription sub(std::uint64_t id, std::optional<std::string> name, std::optional<std::int64_t> quantity,
                 std::optional<std::int32_t> status, std::optional<std::string> end_date) {
  Subscription s;
  s.id = id;
  s.name = std::move(name);
  s.quantity = quantity;
  s.status = status;
  s.end_date = std::move(end_date);
  return s;
}

// A string buffer that keeps a copy of everything written so far each time
// the stream is flushed.
class SnapshotBuffer : public std::stringbuf {
 public:
  // One entry for each flush, oldest first. Each entry holds the whole text up to that flush, not
  // just what was added since the one before.
  std::vector<std::string> snapshots;

 protected:
  // Flushing an std::ostream ends up here through pubsync. The base class does not record flushes,
  // so the copy is taken in this override. The return value 0 means success; -1 would set badbit
  // on the stream and stop later output.
  int sync() override {
    snapshots.push_back(str());
    return 0;
  }
};

// Tree tests run against the fake Cloud-iQ server, as organization 1, with
// the clock pinned at 2025-06-01 12:00:00 UTC.
class TreeCommand : public testing::ReportCommandTest {
 protected:
  // Runs the tree at `depth` and returns the outcome.
  std::string run_tree(OutputFormat format, TreeDepth depth) {
    // The lambda fits tree, which also needs a depth, to the single context argument that run
    // passes on. Tests call this repeatedly and compare out_ and err_ with one report each time,
    // so they rely on every run starting with empty streams.
    return run(format, [depth](ReportContext& ctx) { return tree(ctx, depth); });
  }

  // Lets a test prove that a depth asks for no subscriptions, which the report text alone would
  // not show.
  std::size_t subscription_requests() const { return requests_to("/api/v1/subscriptions/"); }
};

// Four customers: one with subscriptions probing every column and the
// 30-day mark, one without name, domain or subscriptions, one whose
// subscriptions cannot be read, and a last one.
class TreeOfFourCustomers : public TreeCommand {
 protected:
  // GoogleTest builds a new fixture object for each test, so this data is set up afresh and a test
  // may change it without affecting the others.
  TreeOfFourCustomers() {
    auto& service = server_.service();
    // Another organization stands first, so the heading comes out as "Contoso Partner" only if the
    // name is looked up by id 1 and not by position.
    service.set_organizations({{7, "Someone Else"}, {1, "Contoso Partner"}});
    service.set_customers({
        {1, "Contoso", "contoso.com"},
        {2, std::nullopt, std::nullopt},
        {3, "Fabrikam, Inc.", "fabrikam.com"},
        {4, "Northwind", "northwind.com"},
    });

    // With neither a name nor an end date of its own, this subscription must take both from
    // elsewhere: the report shows the product's "Exchange Online (Plan 1)" and the commitment end
    // date.
    auto by_product = sub(12, std::nullopt, 1, 2, std::nullopt);
    by_product.product =
        ProductReference{std::nullopt, "CFQ7TTC0LH18", std::nullopt, "Exchange Online (Plan 1)"};
    by_product.commitment_end_date = "2025-05-31T11:00:00";  // 25 hours past
    // In the table this name is cut after 43 characters and ends in "…", and no [TRIAL] tag is
    // visible although the flag is set. CSV and JSON print all 44 characters.
    auto long_trial = sub(13, "Dynamics 365 Business Central Premium Plus X", 0, 32, "2025-07-02T11:00:00");
    long_trial.is_trial = true;  // 44 bytes of name; 30 days and 23 hours ahead
    auto trial = sub(15, "Teams Essentials", -3, 4, "9999-12-31T00:00:00");
    trial.is_trial = true;
    // The end dates lie on both sides of the limits for the ⚠ mark. The expected marks fit whole
    // days cut toward zero and a range of 0 to 30: 23 hours past gives 0 and is marked, 25 hours
    // past gives -1 and is not, 30 days and 23 hours gives 30 and is marked, and exactly 31 days,
    // as for subscription 14, is not. The year 9999 is printed as "—" instead of a date.
    service.set_subscriptions(1,
                              {
                                  sub(11, "Microsoft 365 E3", 25, 1, "2025-05-31T13:00:00"),  // 23 hours past
                                  by_product,
                                  long_trial,
                                  sub(14, std::nullopt, std::nullopt, std::nullopt, "2025-07-02T12:00:00"),
                                  trial,
                              });
    // The comma and the quotes in the name make CSV quote the field and double the inner quotes,
    // and make JSON escape them with backslashes.
    service.set_subscriptions(4, {sub(41, "Microsoft 365 E5, \"EEA\"", 10, 1, "2025-06-10T00:00:00Z")});
    // This customer is still in the customer list; just the request for its subscriptions fails. A
    // run that does not ask for them therefore ends with "ok".
    server_.set_reply(subscriptions_target(3), testing::Reply{500, "boom"});
  }

  // Expected on standard error whenever the subscriptions are read: the progress line, then the
  // warning with the customer's name, id and the server's answer.
  static constexpr auto k_err_skipped =
      "  Fetching customers...\n"
      "  ⚠ Skipped customer Fabrikam, Inc. (3): HTTP 500 Internal Server Error — boom\n";
};

using testing::k_incomplete;

TEST_F(TreeOfFourCustomers, TableWithSubscriptions) {
  // The totals can be checked by hand: 25 + 1 + 0 - 3 + 10 = 33 seats, where the missing quantity
  // adds nothing and the negative one is subtracted. Customer 3 counts among the four customers
  // although its subscriptions are unknown. The statuses 1, 2, 4 and 32 read active, suspended,
  // deleted and expired, and a missing one reads unknown.
  const std::string expected =
      "\n"
      "  Contoso Partner (Org: 1)\n"
      "  ├── Contoso — contoso.com\n"
      "  │     ├── Microsoft 365 E3                              25 seats      active    2025-05-31 ⚠\n"
      "  │     ├── Exchange Online (Plan 1)                      1 seat        suspended  2025-05-31\n"
      "  │     ├── Dynamics 365 Business Central Premium Plus …  0 seats       expired   2025-07-02 ⚠\n"
      "  │     ├── (unknown)                                     —             unknown   2025-07-02\n"
      "  │     └── Teams Essentials [TRIAL]                      -3 seats      deleted   —\n"
      "  ├── (no name) — \n"
      "  │     (no subscriptions)\n"
      "  ├── Fabrikam, Inc. — fabrikam.com\n"
      "  │     (error: HTTP 500 Internal Server Error — boom)\n"
      "  └── Northwind — northwind.com\n"
      "        └── Microsoft 365 E5, \"EEA\"                       10 seats      active    2025-06-10 ⚠\n"
      "\n"
      "  ────────────────────────────────────────────────────\n"
      "  4 customers · 6 subscriptions · 33 total seats\n"
      "  ⚠ 3 subscription(s) expiring within 30 days\n";
  // In the table, Tenants gives the same report as Subscriptions. CSV and JSON differ: there
  // Tenants lists the customers alone and fetches no subscriptions.
  for (const auto depth : {TreeDepth::Subscriptions, TreeDepth::Tenants}) {
    for (const auto format : {OutputFormat::Table}) {
      EXPECT_EQ(run_tree(format, depth), k_incomplete);
      EXPECT_EQ(out_.str(), expected);
      EXPECT_EQ(err_.str(), k_err_skipped);
    }
  }
}

// At this depth each line carries the customer's id in place of the domain. The zeros in the
// summary mean that no subscriptions were read, not that the customers have none.
TEST_F(TreeOfFourCustomers, TableOfCustomersOnlyFetchesNoSubscriptions) {
  EXPECT_EQ(run_tree(OutputFormat::Table, TreeDepth::Customers), "ok");
  EXPECT_EQ(out_.str(),
            "\n"
            "  Contoso Partner (Org: 1)\n"
            "  ├── Contoso (1)\n"
            "  ├── (no name) (2)\n"
            "  ├── Fabrikam, Inc. (3)\n"
            "  └── Northwind (4)\n"
            "\n"
            "  ────────────────────────────────────────────────────\n"
            "  4 customers · 0 subscriptions · 0 total seats\n");
  EXPECT_EQ(err_.str(), "  Fetching customers...\n");
  EXPECT_EQ(subscription_requests(), 0u);
}

// The failing customer 3 gets no row at all, so that it is not mistaken for customer 2, which has
// no subscriptions and keeps one row with empty columns. A missing quantity is an empty field,
// while a missing product name or status is spelled out as "(unknown)" or "unknown".
TEST_F(TreeOfFourCustomers, CsvWithSubscriptionsLeavesOutTheFailingCustomer) {
  EXPECT_EQ(run_tree(OutputFormat::Csv, TreeDepth::Subscriptions), k_incomplete);
  EXPECT_EQ(out_.str(),
            "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
            "Contoso Partner,1,Contoso,contoso.com,11,Microsoft 365 E3,25,active,2025-05-31\n"
            "Contoso Partner,1,Contoso,contoso.com,12,Exchange Online (Plan 1),1,suspended,2025-05-31\n"
            "Contoso Partner,1,Contoso,contoso.com,13,Dynamics 365 Business Central Premium Plus X,0,expired,"
            "2025-07-02\n"
            "Contoso Partner,1,Contoso,contoso.com,14,(unknown),,unknown,2025-07-02\n"
            "Contoso Partner,1,Contoso,contoso.com,15,Teams Essentials,-3,deleted,—\n"
            "Contoso Partner,2,,,,,,,\n"
            "Contoso Partner,4,Northwind,northwind.com,41,\"Microsoft 365 E5, "
            "\"\"EEA\"\"\",10,active,2025-06-10\n");
  EXPECT_EQ(err_.str(), k_err_skipped);
}

// Customer 3 appears here and the outcome is "ok", because the request that would fail for it is
// not made.
TEST_F(TreeOfFourCustomers, CsvOfCustomersAndTenantsFetchesNoSubscriptions) {
  for (const auto depth : {TreeDepth::Customers, TreeDepth::Tenants}) {
    EXPECT_EQ(run_tree(OutputFormat::Csv, depth), "ok");
    EXPECT_EQ(out_.str(),
              "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
              "Contoso Partner,1,Contoso,contoso.com,,,,,\n"
              "Contoso Partner,2,,,,,,,\n"
              "Contoso Partner,3,\"Fabrikam, Inc.\",fabrikam.com,,,,,\n"
              "Contoso Partner,4,Northwind,northwind.com,,,,,\n");
    EXPECT_EQ(err_.str(), "  Fetching customers...\n");
  }
  EXPECT_EQ(subscription_requests(), 0u);
}

// A reader of the JSON can tell the two cases apart: customer 2 has an empty "subscriptions"
// array, while customer 3, whose subscriptions could not be read, lacks the key. The raw string
// must match to the byte, including the final newline.
TEST_F(TreeOfFourCustomers, JsonWithSubscriptions) {
  EXPECT_EQ(run_tree(OutputFormat::Json, TreeDepth::Subscriptions), k_incomplete);
  EXPECT_EQ(out_.str(), R"json({
  "customers": [
    {
      "domain": "contoso.com",
      "id": 1,
      "name": "Contoso",
      "subscriptions": [
        {
          "end_date": "2025-05-31",
          "id": 11,
          "name": "Microsoft 365 E3",
          "quantity": 25,
          "status": "active"
        },
        {
          "end_date": "2025-05-31",
          "id": 12,
          "name": "Exchange Online (Plan 1)",
          "quantity": 1,
          "status": "suspended"
        },
        {
          "end_date": "2025-07-02",
          "id": 13,
          "name": "Dynamics 365 Business Central Premium Plus X",
          "quantity": 0,
          "status": "expired"
        },
        {
          "end_date": "2025-07-02",
          "id": 14,
          "name": "(unknown)",
          "quantity": null,
          "status": "unknown"
        },
        {
          "end_date": "—",
          "id": 15,
          "name": "Teams Essentials",
          "quantity": -3,
          "status": "deleted"
        }
      ]
    },
    {
      "domain": null,
      "id": 2,
      "name": null,
      "subscriptions": []
    },
    {
      "domain": "fabrikam.com",
      "id": 3,
      "name": "Fabrikam, Inc."
    },
    {
      "domain": "northwind.com",
      "id": 4,
      "name": "Northwind",
      "subscriptions": [
        {
          "end_date": "2025-06-10",
          "id": 41,
          "name": "Microsoft 365 E5, \"EEA\"",
          "quantity": 10,
          "status": "active"
        }
      ]
    }
  ],
  "org_id": 1,
  "organization": "Contoso Partner"
}
)json");
  EXPECT_EQ(err_.str(), k_err_skipped);
}

// No customer has a "subscriptions" key at these depths, so the missing key means "not read" here
// as well.
TEST_F(TreeOfFourCustomers, JsonOfCustomersAndTenantsHasNoSubscriptions) {
  for (const auto depth : {TreeDepth::Customers, TreeDepth::Tenants}) {
    EXPECT_EQ(run_tree(OutputFormat::Json, depth), "ok");
    EXPECT_EQ(out_.str(), R"json({
  "customers": [
    {
      "domain": "contoso.com",
      "id": 1,
      "name": "Contoso"
    },
    {
      "domain": null,
      "id": 2,
      "name": null
    },
    {
      "domain": "fabrikam.com",
      "id": 3,
      "name": "Fabrikam, Inc."
    },
    {
      "domain": "northwind.com",
      "id": 4,
      "name": "Northwind"
    }
  ],
  "org_id": 1,
  "organization": "Contoso Partner"
}
)json");
  }
  EXPECT_EQ(subscription_requests(), 0u);
}

// Uses its own stream in place of out_, since the point is when text is flushed and not just what
// it says in the end.
TEST_F(TreeOfFourCustomers, TableAndCsvGoOutCustomerByCustomer) {
  for (const auto format : {OutputFormat::Table, OutputFormat::Csv}) {
    SnapshotBuffer buffer;
    std::ostream out(&buffer);
    ReportOutput standard_output(out);
    ReportContext ctx = context(format, standard_output);
    (void)tree(ctx, TreeDepth::Subscriptions);
    const std::string text = buffer.str();
    // Everything before the start of the second customer, which includes the heading and all lines
    // of the first. If the marker were not found, find would return npos and this would be the
    // whole text.
    const std::string after_contoso =
        text.substr(0, text.find(format == OutputFormat::Csv ? "Contoso Partner,2" : "  ├── (no name)"));
    // An assertion that ends the test, because calling front on an empty vector is undefined.
    ASSERT_FALSE(buffer.snapshots.empty());
    EXPECT_EQ(buffer.snapshots.front(), after_contoso);
    EXPECT_GE(buffer.snapshots.size(), 3u);
  }
}

// With nothing to list, the table keeps its heading and summary but has no line about expiring
// subscriptions, CSV is just the header row, and JSON keeps "customers" as an empty array.
TEST_F(TreeCommand, NoCustomers) {
  server_.service().set_organizations({{1, "Contoso Partner"}});
  EXPECT_EQ(run_tree(OutputFormat::Table, TreeDepth::Subscriptions), "ok");
  EXPECT_EQ(out_.str(),
            "\n"
            "  Contoso Partner (Org: 1)\n"
            "\n"
            "  ────────────────────────────────────────────────────\n"
            "  0 customers · 0 subscriptions · 0 total seats\n");
  EXPECT_EQ(run_tree(OutputFormat::Csv, TreeDepth::Subscriptions), "ok");
  EXPECT_EQ(out_.str(),
            "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n");
  EXPECT_EQ(run_tree(OutputFormat::Json, TreeDepth::Subscriptions), "ok");
  EXPECT_EQ(out_.str(),
            "{\n"
            "  \"customers\": [],\n"
            "  \"org_id\": 1,\n"
            "  \"organization\": \"Contoso Partner\"\n"
            "}\n");
}

// The organization is named "Org 1" whenever the list cannot name it. With
// a single customer, which is also the last one.
TEST_F(TreeCommand, OrganizationWithoutANameInTheList) {
  auto& service = server_.service();
  service.set_customers({{5, "Solo", "solo.example"}});
  // The end date is far more than 30 days ahead, so the table has neither a ⚠ mark nor the line
  // about expiring subscriptions.
  service.set_subscriptions(5, {sub(51, "Microsoft 365 E3", 2, 1, "2026-01-01T00:00:00")});
  struct Case {
    const char* what;
    std::vector<Organization> organizations;
    std::optional<testing::Reply> reply;
    std::string warning = {};  // on standard error before the progress line
  };
  const std::vector<Case> cases = {
      {"not listed", {{2, "Another Partner"}}, std::nullopt},
      {"listed without a name", {{1, std::nullopt}, {2, "Another Partner"}}, std::nullopt},
      // The first of the two is the one kept.
      {"listed twice",
       {{1, std::nullopt}, {1, "Later Duplicate"}},
       std::nullopt,
       "  ⚠ The organization listing holds organization 1 twice; it is reported once\n"},
      {"list unreadable",
       {{1, "Contoso Partner"}},
       testing::Reply{503, "down"},
       "  ⚠ Could not read the organization's name: HTTP 503 Service Unavailable — down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.set_organizations(c.organizations);
    // A fixed reply left from an earlier case would hide the list set just above, so replies are
    // cleared first and the cases do not depend on their order.
    server_.clear_replies();
    if (c.reply) server_.set_reply("/api/v1/organizations/", *c.reply);

    // Failing to read the name is no reason to give up or to call the report incomplete: even the
    // 503 case ends with "ok" and a warning.
    EXPECT_EQ(run_tree(OutputFormat::Table, TreeDepth::Subscriptions), "ok");
    EXPECT_EQ(out_.str(),
              "\n"
              "  Org 1 (Org: 1)\n"
              "  └── Solo — solo.example\n"
              "        └── Microsoft 365 E3                              2 seats       active    2026-01-01\n"
              "\n"
              "  ────────────────────────────────────────────────────\n"
              "  1 customers · 1 subscriptions · 2 total seats\n");
    // The warning stands before the progress line, so this also fixes the order: the organization
    // is looked up before the customers are fetched.
    EXPECT_EQ(err_.str(), c.warning + "  Fetching customers...\n");
    EXPECT_EQ(run_tree(OutputFormat::Csv, TreeDepth::Customers), "ok");
    EXPECT_EQ(out_.str(),
              "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
              "Org 1,5,Solo,solo.example,,,,,\n");
    EXPECT_EQ(run_tree(OutputFormat::Json, TreeDepth::Customers), "ok");
    EXPECT_EQ(out_.str(),
              "{\n"
              "  \"customers\": [\n"
              "    {\n"
              "      \"domain\": \"solo.example\",\n"
              "      \"id\": 5,\n"
              "      \"name\": \"Solo\"\n"
              "    }\n"
              "  ],\n"
              "  \"org_id\": 1,\n"
              "  \"organization\": \"Org 1\"\n"
              "}\n");
  }
}

// Without the customer list there is nothing to report, so the outcome is the error itself and
// standard output stays empty in every format, without even a heading or a CSV header.
TEST_F(TreeCommand, UnreadableCustomerListStopsBeforeAnyReport) {
  server_.set_reply("/api/v1/customertenants/", testing::Reply{401, "no entry"});
  for (const auto format : {OutputFormat::Table, OutputFormat::Csv, OutputFormat::Json}) {
    EXPECT_EQ(run_tree(format, TreeDepth::Subscriptions), "HTTP 401 Unauthorized — no entry");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "  Fetching customers...\n");
  }
}

}  // namespace
}  // namespace tarvik
