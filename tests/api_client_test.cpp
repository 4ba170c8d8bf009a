/*
 * Drives the API client and the choice of an organization against a fake server, checking both
 * what each call returns and which requests the server recorded. The shared fixture pairs one
 * server with one client for organization 42. Data set through the server's service gives ordinary
 * answers, while replies set for a target take their place to provoke failures. Expected failures
 * pass through one helper that also checks that the token stays out of the message. The later
 * tests build their own servers to check query matching, the choice of organization and a whole
 * run from sign-in to listings.
 */
#include "api/api_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "api/sign_in.hpp"
#include "fake_server.hpp"

namespace tarvik {
namespace {

using testing::FakeServer;
using testing::Reply;

// The fake service and the client are both given this value. Its length of 12 characters also
// counts in the columns that the parse error tests expect, and some tests spell it out, so a
// change here has to be carried over to them.
constexpr const char* k_token = "secret-token";
const std::string k_fffd = "\xEF\xBF\xBD";

// The second option is left empty because these servers speak plain HTTP; WholeRun fills it with a
// CA file for HTTPS. The timeout bounds a stalled request, and the network failure test shortens
// it to 300 ms.
HttpClient make_client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return HttpClient::create(HttpOptions{timeout, ""}).value();
}

// Ids run from 1, so the customer at index i has id i + 1. The paging test relies on this to
// notice a customer that is missing, repeated or out of order.
std::vector<CustomerTenant> numbered_customers(std::size_t count) {
  std::vector<CustomerTenant> customers;
  for (std::size_t i = 1; i <= count; ++i)
    customers.push_back({i, "Customer " + std::to_string(i), std::nullopt});
  return customers;
}

// Only the ids are set, consecutive from `first_id`: 150 subscriptions from 1000 end at 1149.
std::vector<Subscription> numbered_subscriptions(std::size_t count, std::uint64_t first_id) {
  std::vector<Subscription> subscriptions(count);
  for (std::size_t i = 0; i < count; ++i) subscriptions[i].id = first_id + i;
  return subscriptions;
}

// Keeps the order of arrival and the full query, so comparing the result with a list checks the
// number of requests, their order and the exact spelling of their parameters at once.
std::vector<std::string> targets(const FakeServer& server) {
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) seen.push_back(request.method + " " + request.target);
  return seen;
}

// `server` has to stay declared before `api`: members are initialized in that order, and the
// client needs the server's address. GoogleTest builds a new fixture for each test, so the
// recorded requests start empty.
struct ApiServer : ::testing::Test {
  FakeServer server;
  ApiClient api{make_client(), server.base_url(), k_token, 42};

  // The service must know the same token that the client sends. Tests that create a server of
  // their own repeat this step.
  ApiServer() { server.service().set_token(k_token); }

  // Compared as plain text with what targets() returns, so the order and case of the parameters
  // matter here, and 42 has to match the organization given to `api`.
  std::string customers_page(int page) const {
    return "GET /api/v1/customertenants/?OrganizationId=42&Page=" + std::to_string(page) + "&PageSize=100";
  }

  // Returns the error of a call that must fail, checking it holds no token.
  template <class T>
  std::string error_of(const std::expected<T, std::string>& result) {
    // ASSERT macros return without a value, so a function that returns a string has to use EXPECT
    // and go on.
    EXPECT_FALSE(result.has_value());
    // Calling error() on a result that holds a value is undefined behaviour. The empty text
    // returned instead also makes the caller's comparison fail.
    if (result) return "";
    EXPECT_EQ(result.error().find(k_token), std::string::npos) << result.error();
    return result.error();
  }
};

TEST_F(ApiServer, SendsTheBearerTokenAndAcceptHeaderWithEveryRequest) {
  const CustomerTenant contoso{7, "Contoso", "contoso.example"};
  server.service().set_customers({contoso});
  const auto customer = api.get_customer(7);
  ASSERT_TRUE(customer.has_value()) << customer.error();
  EXPECT_EQ(customer->name, "Contoso");
  ASSERT_TRUE(api.get_customers().has_value());
  ASSERT_TRUE(api.get_subscriptions(7).has_value());

  const auto requests = server.requests();
  // Three calls make exactly three requests: the single customer is a short page, which ends its
  // listing, and the empty subscription listing of customer 7 still takes one request.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v1/customertenants/7/");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.body, "");
  }
}

// The limit counts bytes, and the ellipsis appears only when something was cut. 499 letters and a
// line break make 500 bytes and stay whole; 500 letters and "\nend" make 504, so the last 4 go.
// With "é" in bytes 500 and 501, a cut at 500 would split it, so 499 bytes remain.
TEST_F(ApiServer, AFailedGetQuotesItsBodyRedactedAndCutAt500Bytes) {
  const struct Case {
    std::string body;
    std::string quoted;
  } cases[] = {
      {std::string(499, 'y') + "\n", std::string(499, 'y') + "\n"},
      {std::string(500, 'y') + "\nend", std::string(500, 'y') + "\u2026"},
      // The cut falls inside "é": it moves back to the character boundary.
      {std::string(499, 'y') + "\xC3\xA9" + std::string(100, 'z'), std::string(499, 'y') + "\u2026"},
      {"echo: Bearer secret-token", "echo: Bearer [redacted]"},
      {"b64: " + std::string("c2VjcmV0LXRva2Vu"), "b64: [redacted]"},
  };
  for (const Case& c : cases) {
    server.set_reply("/api/v1/customertenants/8/", Reply{.status = 404, .body = c.body});
    EXPECT_EQ(error_of(api.get_customer(8)), "HTTP 404 Not Found \u2014 " + c.quoted);
  }
}

// A value of the wrong type is quoted in the reader's message: a secret in
// it is redacted there as in every quoted answer.
TEST_F(ApiServer, AParseErrorQuotingTheTokenShowsItRedacted) {
  const std::string quoting = R"({"Items":[{"Id":")" + std::string(k_token) + R"("}]})";
  // The path is given without a query, yet it answers the listing request, which has one.
  // ListingFailuresEndTheWholeListing writes the query out to reach a single page.
  server.set_reply("/api/v1/customertenants/", Reply{.body = quoting});
  // Column 30 is the closing quote of the string: 17 characters up to and including the opening
  // quote, 12 of the token, then the quote. The position refers to the answer as received, since
  // the shorter "[redacted]" would give 28.
  EXPECT_EQ(error_of(api.get_customers()),
            "Parse error: invalid type: string \"[redacted]\", expected u64 at line 1 column 30");
  server.set_reply("/api/v1/customertenants/9/",
                   Reply{.body = R"({"Id":")" + std::string(k_token) + R"("})"});
  // Here only 7 characters come before the token, so its closing quote is at 7 + 12 + 1 = 20.
  EXPECT_EQ(error_of(api.get_customer(9)),
            "Parse error: invalid type: string \"[redacted]\", expected u64 at line 1 column 20");
}

// A page holds 100 items, and a page with fewer ends the listing. No customers take one request;
// 100 fill the first page, so a second, empty one must be asked for; 250 come as 100, 100 and 50.
TEST_F(ApiServer, PagesCustomersUntilAShortPage) {
  struct Case {
    std::size_t customers;
    int requests;
  };
  for (const Case c : {Case{0, 1}, Case{100, 2}, Case{250, 3}}) {
    SCOPED_TRACE(c.customers);
    // A new server for each case keeps the recorded requests of the earlier cases out of the
    // comparison below.
    FakeServer fresh;
    fresh.service().set_token(k_token);
    fresh.service().set_customers(numbered_customers(c.customers));
    ApiClient client(make_client(), fresh.base_url(), k_token, 42);

    const auto customers = client.get_customers();
    ASSERT_TRUE(customers.has_value()) << customers.error();
    // Has to be an ASSERT: the loop after it indexes up to the expected count and would read past
    // the end of a shorter list.
    ASSERT_EQ(customers->size(), c.customers);
    for (std::size_t i = 0; i < c.customers; ++i) EXPECT_EQ((*customers)[i].id, i + 1);

    std::vector<std::string> expected;
    for (int page = 1; page <= c.requests; ++page) expected.push_back(customers_page(page));
    EXPECT_EQ(targets(fresh), expected);
  }
}

TEST_F(ApiServer, PagesSubscriptionsOfOneCustomer) {
  server.service().set_subscriptions(5, numbered_subscriptions(150, 1000));
  // Customer 6 is there to be left out: its ids from 9000 would change the size or the last id if
  // the listing were not limited to customer 5.
  server.service().set_subscriptions(6, numbered_subscriptions(3, 9000));
  const auto subscriptions = api.get_subscriptions(5);
  ASSERT_TRUE(subscriptions.has_value()) << subscriptions.error();
  ASSERT_EQ(subscriptions->size(), 150u);
  EXPECT_EQ(subscriptions->front().id, 1000u);
  EXPECT_EQ(subscriptions->back().id, 1149u);
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{
                "GET /api/v1/subscriptions/?OrganizationId=42&Page=1&PageSize=100&CustomerTenantId=5",
                "GET /api/v1/subscriptions/?OrganizationId=42&Page=2&PageSize=100&CustomerTenantId=5",
            }));
}

// An error on the second page must turn the whole call into an error, although 100 customers were
// already read from the first. A partial list would look like a complete one to the caller.
TEST_F(ApiServer, ListingFailuresEndTheWholeListing) {
  const std::string page1 = "/api/v1/customertenants/?OrganizationId=42&Page=1&PageSize=100";
  const std::string page2 = "/api/v1/customertenants/?OrganizationId=42&Page=2&PageSize=100";
  // The comma before the closing bracket makes the JSON invalid. The expected message is built
  // with read_record() itself, so this case checks the prefix and the passing on of the text, not
  // the reader's wording.
  const std::string broken_page = R"({"Items":[{"Id":101},])";
  // 150 customers fill page 1 and leave 50 for page 2. With 100 or more on the first page the
  // client goes on to the second, which the replies for `page2` depend on.
  server.service().set_customers(numbered_customers(150));
  struct Case {
    std::string target;
    Reply reply;
    std::string expected;
  };
  // The last case covers bytes that are not valid UTF-8. C0 cannot start a sequence and becomes
  // one U+FFFD; E2 82 is the beginning of a three-byte sequence that the text ends too early, so
  // both bytes together become one.
  const Case cases[] = {
      {page1,
       {.status = 401, .body = R"({"Message":"Token expired"})"},
       "HTTP 401 Unauthorized \u2014 {\"Message\":\"Token expired\"}"},
      {page2,
       {.body = broken_page},
       "Parse error: " + read_record<CustomerTenantCollection>(broken_page).error().text()},
      {page1, {.body = ""}, "Parse error: EOF while parsing a value at line 1 column 0"},
      {page2,
       {.status = 500, .body = "oops \xC0 here \xE2\x82"},
       "HTTP 500 Internal Server Error \u2014 oops " + k_fffd + " here " + k_fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Without this, the 401 set for page 1 by the first case would end the listing in the second
    // one before page 2 was requested.
    server.clear_replies();
    server.set_reply(c.target, c.reply);
    EXPECT_EQ(error_of(api.get_customers()), c.expected);
  }
}

// Unlike the quote of a failed GET, this one stops at 200 bytes and gets no ellipsis: 199 letters
// followed by the two bytes of "é" are quoted as the 199 letters alone.
TEST_F(ApiServer, SubscriptionParseErrorQuotesAtMost200BytesOfTheBody) {
  const std::string target =
      "/api/v1/subscriptions/?OrganizationId=42&Page=1&PageSize=100&CustomerTenantId=5";
  // "é" takes bytes 200 and 201, so a cut after 200 bytes would split it.
  const std::string straddling = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'z');
  // The opening text is 9 bytes long, so 191 spaces bring it to exactly 200, the longest body
  // quoted whole. The object is never closed, which makes it fail to parse.
  const std::string exactly_200 = "{\"Items\":" + std::string(191, ' ');
  const std::string short_body = "{\"Items\": null}";
  struct Case {
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {"", ""},
      {short_body, short_body},
      {exactly_200, exactly_200},
      {straddling, std::string(199, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    server.set_reply(target, Reply{.body = c.body});
    EXPECT_EQ(error_of(api.get_subscriptions(5)),
              "Parse error: " + read_record<SubscriptionCollection>(c.body).error().text() +
                  " \u2014 Body: " + c.quoted);
  }
  // The message is written out in full here, whereas the loop takes its middle part from
  // read_record(). It also shows that the "Body: " label stays when there is nothing to quote.
  server.set_reply(target, Reply{.body = ""});
  EXPECT_EQ(error_of(api.get_subscriptions(5)),
            "Parse error: EOF while parsing a value at line 1 column 0 \u2014 Body: ");
}

TEST_F(ApiServer, NetworkFailuresAndUnreadableBodiesAreWordedApart) {
  // The timeout of 300 ms is far below the reply's delay of 5 seconds, so the call has to give up
  // before the answer comes.
  ApiClient impatient(make_client(std::chrono::milliseconds(300)), server.base_url(), k_token, 42);
  server.set_reply("/api/v1/customertenants/",
                   Reply{.body = "{\"Items\":[]}", .delay = std::chrono::seconds(5)});
  const std::string stalled = error_of(impatient.get_customers());
  EXPECT_TRUE(stalled.starts_with("Network error: ")) << stalled;
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;

  server.set_reply("/api/v1/customertenants/",
                   Reply{.status = 200, .body = std::string(1000, ' '), .drop_mid_body = true});
  // The body is announced as 1000 bytes and breaks off with 500 outstanding. The message carries
  // no "Network error: " prefix, which is what tells a body that broke off from a request that got
  // no answer.
  EXPECT_EQ(error_of(impatient.get_customers()), "transfer closed with 500 bytes remaining to read");
}

// A subscription read on its own is detailed, and comes with its body as it
// was sent, for a change that sends the document back.
TEST_F(ApiServer, ReadsOneSubscriptionWithItsBodyAsReceived) {
  Subscription listed;
  listed.id = 501;
  listed.name = "Microsoft 365 E3";
  listed.quantity = 25;
  // Shares id 501 with `listed` but has an end date and next term of its own. The service holds
  // both, so the read must return this one, not the entry of the listing.
  Subscription detailed = listed;
  detailed.commitment_end_date = "2026-01-14T00:00:00Z";
  detailed.next_term = NextTermInstructions{.quantity = 20,
                                            .term_duration = "P1Y",
                                            .billing_cycle = BillingCycleValue{std::string("Annual")},
                                            .product = NextTermProduct{"P1Y", std::string("Annual")}};
  Subscription plain;
  plain.id = 502;
  server.service().set_subscriptions(7, {listed, plain});
  server.service().set_subscription_details({detailed});

  const auto read = api.get_subscription(501);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->subscription.commitment_end_date, "2026-01-14T00:00:00Z");
  ASSERT_TRUE(read->subscription.next_term);
  EXPECT_EQ(read->subscription.next_term->quantity, 20);
  EXPECT_EQ(read->body, testing::to_json(detailed));
  // Without details of its own, the subscription is served as listed.
  const auto as_listed = api.get_subscription(502);
  ASSERT_TRUE(as_listed) << as_listed.error();
  EXPECT_EQ(as_listed->body, testing::to_json(plain));
  EXPECT_EQ(as_listed->subscription.next_term, std::nullopt);

  // The spacing, the CRLF, the final line break and the unknown "Extra" field would not survive
  // parsing and writing the JSON again, so equality with this text shows that the body is passed
  // on byte by byte. The quantity must still be read from it.
  const std::string odd = "{ \"Id\" : 503,\r\n  \"Quantity\": 2, \"Extra\": [1, {\"a\": null}] }\n";
  server.set_reply("/api/v1/subscriptions/503/", Reply{.body = odd});
  const auto verbatim = api.get_subscription(503);
  ASSERT_TRUE(verbatim) << verbatim.error();
  EXPECT_EQ(verbatim->body, odd);
  EXPECT_EQ(verbatim->subscription.quantity, 2);

  // No subscription 504 was set, so the 404 and its JSON body come from the fake service itself.
  EXPECT_EQ(error_of(api.get_subscription(504)),
            "HTTP 404 Not Found \u2014 {\"Message\":\"Subscription not found.\"}");
  server.set_reply("/api/v1/subscriptions/505/", Reply{.body = R"({"Id":505,"Quantity":"secret-token"})"});
  EXPECT_EQ(error_of(api.get_subscription(505)),
            "Parse error: invalid type: string \"[redacted]\", expected i64 at line 1 column 35");
  // Each read takes exactly one request, failed ones included, and its target has no organization
  // or paging parameters, unlike the listings.
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"GET /api/v1/subscriptions/501/", "GET /api/v1/subscriptions/502/",
                                      "GET /api/v1/subscriptions/503/", "GET /api/v1/subscriptions/504/",
                                      "GET /api/v1/subscriptions/505/"}));
}

// The fake API, as the service's framework does, matches query keys
// without regard to case: the documented camelCase keys, today's
// PascalCase ones, any other case.
TEST(FakeServerQueries, MatchesQueryKeysWithoutRegardToCase) {
  // This checks the fake server itself. A plain HTTP client is used because ApiClient writes its
  // query keys in one fixed case.
  FakeServer server;
  server.service().set_token(k_token);
  server.service().set_organization_customers(42, numbered_customers(3));
  server.service().set_subscriptions(2, numbered_subscriptions(3, 10));
  httplib::Client client(server.base_url());
  const httplib::Headers headers{{"Authorization", std::string("Bearer ") + k_token}};
  // Returns an empty text when no answer came, since the missing result cannot be dereferenced.
  // The searches for expected text then fail as well.
  const auto body_of = [&](const std::string& target) {
    const auto answer = client.Get(target, headers);
    EXPECT_TRUE(answer) << target;
    if (!answer) return std::string();
    EXPECT_EQ(answer->status, 200) << target;
    return answer->body;
  };
  const std::string second_customer = R"("Name":"Customer 2")";
  // Page 2 with one customer per page is Customer 2 alone. Finding it while Customer 1 is absent
  // takes both paging keys, whatever their case.
  for (const std::string query :
       {"OrganizationId=42&Page=2&PageSize=1", "organizationId=42&page=2&pageSize=1",
        "ORGANIZATIONID=42&PAGE=2&PAGESIZE=1"}) {
    const std::string body = body_of("/api/v1/customertenants/?" + query);
    EXPECT_NE(body.find(second_customer), std::string::npos) << query << ": " << body;
    EXPECT_EQ(body.find(R"("Name":"Customer 1")"), std::string::npos) << query << ": " << body;
  }
  // Customer 2 has ids 10, 11 and 12. The first page of two therefore includes 11 but not 12,
  // while the total still counts all three.
  for (const std::string query : {"OrganizationId=42&CustomerTenantId=2&Page=1&PageSize=2",
                                  "organizationId=42&customerTenantId=2&page=1&pageSize=2"}) {
    const std::string body = body_of("/api/v1/subscriptions/?" + query);
    EXPECT_NE(body.find(R"("Id":11,)"), std::string::npos) << query << ": " << body;
    EXPECT_EQ(body.find(R"("Id":12,)"), std::string::npos) << query << ": " << body;
    EXPECT_NE(body.find(R"("TotalHits":3)"), std::string::npos) << query << ": " << body;
  }
  // A paging rule reads the keys the same way.
  server.set_paging("/api/v1/customertenants/",
                    testing::Paging{.mode = testing::Paging::Mode::Capped, .cap = 1});
  // The cap of 1 overrides the 100 asked for, so page 3 is the third customer alone.
  const std::string capped = body_of("/api/v1/customertenants/?organizationId=42&page=3&pagesize=100");
  EXPECT_NE(capped.find(R"("Name":"Customer 3")"), std::string::npos) << capped;
  EXPECT_EQ(capped.find(R"("Name":"Customer 2")"), std::string::npos) << capped;
}

// A given organization is taken as it is: 99 is accepted although the account lists only 7, with
// no request and no lines. Otherwise the first one listed is taken, even when its id is not the
// lowest, and several are all printed with a hint on how to override.
TEST(ChooseOrganization, TakesTheGivenOrgOrTheFirstOfTheAccount) {
  struct Case {
    const char* what;
    std::vector<Organization> organizations;
    std::optional<std::uint64_t> org;
    std::string expected_err;
    // Holds either the id of the chosen organization or the error text; `expected_err` is not
    // compared in the error case.
    std::expected<std::uint64_t, std::string> expected;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, "", std::unexpected("No organizations found for this account")},
      {"one", {{7, "Contoso"}}, std::nullopt, "  Organization: Contoso (7)\n", 7},
      {"one unnamed", {{5, std::nullopt}}, std::nullopt, "  Organization: (unnamed) (5)\n", 5},
      {"three",
       {{9, "Fabrikam"}, {3, std::nullopt}, {12, "Contoso \xE2\x80\x94 EU"}},
       std::nullopt,
       "  Multiple organizations found:\n"
       "    9 \u2014 Fabrikam\n"
       "    3 \u2014 (unnamed)\n"
       "    12 \u2014 Contoso \xE2\x80\x94 EU\n"
       "  Using first one. Override with --org <id>\n"
       "  Organization: Fabrikam (9)\n",
       9},
      {"--org", {{7, "Contoso"}}, 99, "", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    server.service().set_token(k_token);
    server.service().set_organizations(c.organizations);
    auto chosen =
        choose_organization(ApiClient::for_account(make_client(), server.base_url(), k_token), c.org);
    if (c.expected) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error();
      EXPECT_EQ(chosen->lines, c.expected_err);
      EXPECT_EQ(chosen->api.org_id(), *c.expected);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error(), c.expected.error());
    }
    // This is a copy, taken before get_customers() sends one more request, which lets the size
    // check further down compare the two counts.
    const auto requests = server.requests();
    if (c.org) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, "/api/v1/organizations/");
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
      EXPECT_EQ(requests[0].header("Accept"), "application/json");
    }
    if (chosen) {
      // The chosen client signs its requests with the token, at the server given.
      ASSERT_TRUE(chosen->api.get_customers().has_value());
      ASSERT_EQ(server.requests().size(), requests.size() + 1);
      EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret-token");
    }
  }
}

// The expected texts are those of the listing itself, with nothing put before or after them by
// choose_organization().
TEST(ChooseOrganization, PassesListingErrorsOnUnchanged) {
  FakeServer server;
  server.service().set_token(k_token);
  struct Case {
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {{.status = 403, .body = "{}"}, "HTTP 403 Forbidden \u2014 {}"},
      {{.body = ""}, "Parse error: EOF while parsing a value at line 1 column 0"},
      {{.body = "{\"Items\":[{\"Name\":\"x\"}]}"},
       "Parse error: " +
           read_record<OrganizationCollection>("{\"Items\":[{\"Name\":\"x\"}]}").error().text()},
  };
  for (const Case& c : cases) {
    server.set_reply("/api/v1/organizations/", c.reply);
    auto chosen =
        choose_organization(ApiClient::for_account(make_client(), server.base_url(), k_token), std::nullopt);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(), c.expected);
  }
  // The reply of the last case is still set, so calling the listing directly meets the same body
  // and must give the same error that choose_organization() passed on.
  auto organizations = ApiClient::for_account(make_client(), server.base_url(), k_token).get_organizations();
  ASSERT_FALSE(organizations.has_value());
  EXPECT_EQ(
      organizations.error(),
      "Parse error: " + read_record<OrganizationCollection>("{\"Items\":[{\"Name\":\"x\"}]}").error().text());
}

// The client made at the start is used for the sign-in, then moved into the account's client and
// on to the chosen one. Its open connection has to survive these moves over both HTTP and HTTPS.
TEST(WholeRun, SignInAndEveryListingShareOneConnection) {
  for (const auto transport : {FakeServer::Transport::Http, FakeServer::Transport::Https}) {
    FakeServer server(transport);
    server.service().set_token(k_token);
    server.service().set_organizations({{42, "Partner"}});
    server.service().set_customers(numbered_customers(250));
    for (std::uint64_t id = 1; id <= 5; ++id)
      server.service().set_subscriptions(id, numbered_subscriptions(120, id * 1000));

    auto client = HttpClient::create(
                      HttpOptions{std::chrono::seconds(10),
                                  transport == FakeServer::Transport::Https ? FakeServer::ca_file() : ""})
                      .value();
    const auto token = request_token(client, server.base_url(), {"id", "s3cr+t/=", "user", "pw"});
    ASSERT_TRUE(token.has_value()) << token.error();
    auto chosen = choose_organization(
        ApiClient::for_account(std::move(client), server.base_url(), token->access_token), std::nullopt);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    ApiClient* api = &chosen->api;
    const auto customers = api->get_customers();
    ASSERT_TRUE(customers.has_value()) << customers.error();
    for (std::uint64_t id = 1; id <= 5; ++id) {
      const auto subscriptions = api->get_subscriptions(id);
      ASSERT_TRUE(subscriptions.has_value()) << subscriptions.error();
      EXPECT_EQ(subscriptions->size(), 120u);
    }
    // One sign-in, one organization listing, three pages for 250 customers and two pages for each
    // of five customers with 120 subscriptions: 15 requests.
    EXPECT_EQ(server.requests().size(), 1u + 1u + 3u + 5u * 2u);
    // Creating another HTTP client at any step, or closing the connection between requests, would
    // raise this count.
    EXPECT_EQ(server.connections(), 1u);
  }
}

}  // namespace
}  // namespace tarvik
