/*
 * Runs the command line against a fake API server and compares the exit status, both output
 * streams and the requests that the server recorded. Each test first sets the server's
 * organizations, customers or scripted replies, then calls the fixture's run, as often as it has
 * cases. The server keeps its state and its request log between the runs of one test, so loops
 * reset what they changed and count requests from a mark taken before the run. The tests cover the
 * organization listing itself, its paging and failures, and the check of an id given with --org.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ranges>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;

// A signed-in run against the fake API, whose account has the organizations
// each test sets.
class OrganizationRun : public ::testing::Test {
 protected:
  // Credentials come from the environment and the API address from the fake server, so a test
  // passes just the arguments a user would type. The result holds the exit status and what went to
  // each stream.
  testing::RunResult run(std::vector<std::string> args) {
    return run_tarvik(
        Invocation{.args = std::move(args), .env = credentials_env(), .api_base = server.base_url()});
  }

  // GoogleTest builds a new fixture for every test, so each one starts with its own server and an
  // empty request log.
  testing::FakeServer server;
};

// Follows the banner on the error stream once sign-in has succeeded.
constexpr auto k_signed_in = "  ✅ Connected to Cloud-iQ API\n";
// Expected when organization 99 has an empty customer listing and the run goes on anyway, either
// because the account lists 99 or because that could not be found out.
constexpr auto k_hint =
    "  ⚠ Organization 99 has no customers; `tarvik organizations list` shows the ones this account can use\n";

TEST_F(OrganizationRun, ListsTheAccountsOrganizationsInApiOrderInEveryFormat) {
  // The ids are deliberately unsorted, so a listing that sorted them would fail. The second has no
  // name, the third has a comma and quotes to escape, and its id does not fit in 32 bits.
  server.service().set_organizations({{.id = 54121, .name = "Nordlys IT Partner Sverige AB"},
                                      {.id = 7, .name = std::nullopt},
                                      {.id = 12345678901, .name = "Berg, Lund & \"Partners\""}});
  // The id column is ten wide with two spaces after it. The eleven-digit id is not cut but pushes
  // its name one place to the right. A missing name shows as "(unnamed)" here, as an empty field
  // in CSV and as null in JSON.
  const std::string table =
      "  ID          Name\n"
      "  ──────      ───────────\n"
      "  54121       Nordlys IT Partner Sverige AB\n"
      "  7           (unnamed)\n"
      "  12345678901  Berg, Lund & \"Partners\"\n"
      "\n"
      "  3 organization(s)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"organizations", "list"}, table},
      {{"--format", "ods", "organizations", "list"}, table},
      {{"--format", "csv", "organizations", "list"},
       "ID,Name\n"
       "54121,Nordlys IT Partner Sverige AB\n"
       "7,\n"
       "12345678901,\"Berg, Lund & \"\"Partners\"\"\"\n"},
      {{"--format", "json", "organizations", "list"},
       "[\n"
       "  {\n"
       "    \"id\": 54121,\n"
       "    \"name\": \"Nordlys IT Partner Sverige AB\"\n"
       "  },\n"
       "  {\n"
       "    \"id\": 7,\n"
       "    \"name\": null\n"
       "  },\n"
       "  {\n"
       "    \"id\": 12345678901,\n"
       "    \"name\": \"Berg, Lund & \\\"Partners\\\"\"\n"
       "  }\n"
       "]\n"},
      // The organization stage is skipped: --org is not asked for and no
      // "Organization:" line shows.
      {{"--org", "99", "organizations", "list"}, table},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
    // ODS without --out shows the table, and the tip of --out after it.
    const bool ods = std::find(c.args.begin(), c.args.end(), "ods") != c.args.end();
    EXPECT_EQ(result.err, banner() + k_signed_in + "  Fetching organizations...\n" +
                              (ods ? "  tip: add --out FILE.ods to write a spreadsheet\n" : ""));
  }
  // The log covers all the runs above, including the one with --org 99: none of them asked for
  // anything but a token and the organizations.
  for (const auto& request : server.requests()) {
    EXPECT_TRUE(request.target == "/api/v1/connect/token" || request.target == "/api/v1/organizations/")
        << request.target;
  }
}

// An account with more organizations than one answer holds: the first
// answer's TotalHits asks for the rest, in pages as long as that answer, and
// a listing that ends short of that total fails rather than passing part of
// the organizations off as all of them.
TEST_F(OrganizationRun, AListingLongerThanItsFirstAnswerIsReadInPages) {
  // The defaults let a case name just the fields it needs. An empty `out` also marks a case that
  // must fail, since the expected status is derived from it.
  struct Case {
    std::string name;
    std::uint64_t organizations;
    std::vector<std::string> args;
    std::string out = {};
    std::string err = {};                    // after the connection line
    std::vector<std::string> requests = {};  // to the organizations, in any order
    bool short_last_page = false;            // the third page comes back empty
  };
  const std::string page = "/api/v1/organizations/?Page=";
  // With two organizations an answer, five take the first answer and pages 2 and 3. Four still
  // lead to a request for page 3, which comes back empty and does no harm, as four items match the
  // total. In the short cases page 3 is empty although the total says five, so 2 + 2 = 4 of 5 are
  // found and the run fails with nothing on standard output.
  const std::vector<Case> cases = {
      {.name = "five in pages of two",
       .organizations = 5,
       .args = {"--format", "csv", "organizations", "list"},
       .out = "ID,Name\n1,Org 1\n2,Org 2\n3,Org 3\n4,Org 4\n5,Org 5\n",
       .err = "  Fetching organizations...\n",
       .requests = {"/api/v1/organizations/", page + "2&PageSize=2", page + "3&PageSize=2"}},
      {.name = "four in pages of two, the last page empty",
       .organizations = 4,
       .args = {"--format", "csv", "organizations", "list"},
       .out = "ID,Name\n1,Org 1\n2,Org 2\n3,Org 3\n4,Org 4\n",
       .err = "  Fetching organizations...\n",
       .requests = {"/api/v1/organizations/", page + "2&PageSize=2", page + "3&PageSize=2"}},
      {.name = "the organization stage sees all five",
       .organizations = 5,
       .args = {"--format", "csv", "customers", "list"},
       .out = "ID,Name,Domain\n1,Contoso,contoso.com\n",
       .err = "  Multiple organizations found:\n"
              "    1 — Org 1\n    2 — Org 2\n    3 — Org 3\n    4 — Org 4\n    5 — Org 5\n"
              "  Using first one. Override with --org <id>\n"
              "  Organization: Org 1 (1)\n"
              "  Fetching customers...\n",
       .requests = {"/api/v1/organizations/", page + "2&PageSize=2", page + "3&PageSize=2"}},
      {.name = "a listing that ends short",
       .organizations = 5,
       .args = {"--format", "csv", "organizations", "list"},
       .err = "  Fetching organizations...\n❌ Incomplete listing: 4 of 5 items\n",
       .requests = {"/api/v1/organizations/", page + "2&PageSize=2", page + "3&PageSize=2"},
       .short_last_page = true},
      {.name = "the organization stage of a listing that ends short",
       .organizations = 5,
       .args = {"customers", "list"},
       .err = "❌ Incomplete listing: 4 of 5 items\n",
       .requests = {"/api/v1/organizations/", page + "2&PageSize=2", page + "3&PageSize=2"},
       .short_last_page = true},
  };
  // Needed by the case that lists customers, which gets past the organization stage and prints
  // this one.
  server.service().set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"}});
  // The API hands out two organizations an answer.
  server.set_paging("/api/v1/organizations/", {.mode = testing::Paging::Mode::Capped, .cap = 2});
  for (const Case& c : cases) {
    // One job and eight must give the same output; only the order in which the pages are requested
    // may differ.
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(c.name + " at --jobs " + jobs);
      std::vector<Organization> organizations;
      for (std::uint64_t id = 1; id <= c.organizations; ++id)
        organizations.push_back({.id = id, .name = "Org " + std::to_string(id)});
      server.service().set_organizations(organizations);
      // Drops the empty page 3 scripted for an earlier case, which would otherwise cut this
      // listing short as well.
      server.clear_replies();
      if (c.short_last_page)
        server.set_reply(page + "3&PageSize=2", {.body = R"({"Items":[],"TotalHits":5})"});
      // The log grows over the whole test, so this marks where the requests of the coming run
      // begin.
      const std::size_t before = server.requests().size();

      std::vector<std::string> args = c.args;
      // The option goes in front of the subcommand, like the other global options in these runs.
      args.insert(args.begin(), {"--jobs", jobs});
      const auto result = run(args);
      EXPECT_EQ(result.status, c.out.empty() ? 1 : 0);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, banner() + k_signed_in + c.err);
      std::vector<std::string> requests;
      // Token and customer requests are left out, since the cases state only those for
      // organizations.
      for (const auto& request : server.requests() | std::views::drop(before)) {
        if (request.target.starts_with("/api/v1/organizations/")) requests.push_back(request.target);
      }
      // Pages may be fetched at the same time and arrive in any order. Sorted, the plain target
      // comes first, being a prefix of the others, and then page 2 and page 3.
      std::sort(requests.begin(), requests.end());
      EXPECT_EQ(requests, c.requests);
    }
  }
}

// Having no organizations is not an error: the status is 0 and each format still prints its frame,
// a header and a zero count, a CSV header line, or an empty array.
TEST_F(OrganizationRun, AnAccountWithoutOrganizationsListsNone) {
  server.service().set_organizations({});
  struct Case {
    std::string format;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"table",
       "  ID          Name\n"
       "  ──────      ───────────\n"
       "\n"
       "  0 organization(s)\n"},
      {"csv", "ID,Name\n"},
      {"json", "[]\n"},
  };
  for (const auto& c : cases) {
    const auto result = run({"--format", c.format, "organizations", "list"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.format;
  }
}

// Only the organizations target is scripted to fail, so sign-in works and the progress line
// appears before the error. The message joins the status code, its standard phrase and the body of
// the reply, and standard output stays empty.
TEST_F(OrganizationRun, AFailedListingEndsThroughTheErrorExit) {
  server.set_reply("/api/v1/organizations/", testing::Reply{503, "down"});
  const auto result = run({"organizations", "list"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            banner() + k_signed_in + "  Fetching organizations...\n❌ HTTP 503 Service Unavailable — down\n");
}

TEST_F(OrganizationRun, HelpShowsTheGroupAndItsCommand) {
  const auto group = run({"organizations", "--help"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out,
            "Show the organizations of this account\n\nUsage: tarvik organizations <COMMAND>\n\n"
            "Commands:\n"
            "  list  List the organizations this account can use\n"
            "  help  Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n  -h, --help  Print help\n");
  // Finding the two lines as one string also fixes their order: the group comes directly before
  // `completion` in the top-level help.
  const auto top = run({"--help"});
  EXPECT_NE(top.out.find("  organizations  Show the organizations of this account\n"
                         "  completion     Print a shell completion script\n"),
            std::string::npos)
      << top.out;
}

// An organization id given on the command line is used unchecked until its
// customer listing comes back empty: then the account's organizations are
// listed (tree has them already) and an id that is not among them ends the
// run, so that a mistyped --org never passes for a quiet organization. An id
// that is among them, or a listing that fails, gets a hint and the report.
TEST_F(OrganizationRun, AnEmptyOrganizationNamedOnTheCommandLineIsCheckedAgainstTheAccount) {
  // The account at large has a customer while organization 99 has none, so an empty result can
  // only come from the listing of 99.
  server.service().set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"}});
  server.service().set_organization_customers_json(99, {});
  struct Case {
    std::vector<std::string> args;
    std::string progress;
    std::string out;
  };
  // `progress` is the line each command prints before its customer listing comes back empty, and
  // `out` is its normal report of nothing. Even `expiring --exit-status` ends with 0 then, as no
  // subscription expires.
  const std::vector<Case> cases = {
      {{"--org", "99", "customers", "list"},
       "  Fetching customers...\n",
       "  ID        Name                                 Domain\n"
       "  ──────    ───────────                          ──────\n"
       "\n"
       "  0 customer(s)\n"},
      {{"--org", "99", "--format", "csv", "customers", "search", "x"},
       "  Searching for \"x\"...\n",
       "ID,Name,Domain\n"},
      {{"--org", "99", "subscriptions", "expiring", "--exit-status"},
       "  Fetching all customers...\n",
       "\n  Subscriptions expiring within 30 days:\n\n  ✅ No subscriptions expiring within 30 days.\n"},
      {{"--org", "99", "--format", "json", "export", "licenses"},
       "  Exporting compact license overview...\n",
       "[]\n"},
      {{"--org", "99", "--format", "csv", "tree"},
       "  Fetching customers...\n",
       "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"},
  };
  // Adds up the whole log, so callers compare two counts. The target is matched exactly, which
  // counts one for each listing and leaves out further pages.
  const auto organization_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.target == "/api/v1/organizations/";
    return count;
  };
  for (const auto& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + " --jobs " + jobs);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), {"--jobs", jobs});

      // Removes the 403 reply that the end of the previous pass set; with it in place the mistyped
      // id could not be detected.
      server.clear_replies();
      // Organization 99 is not among the account's, so the run must end with status 1 and print no
      // report, not even a header.
      server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
      std::size_t before = organization_requests();
      const auto mistyped = run(args);
      EXPECT_EQ(mistyped.status, 1);
      EXPECT_EQ(mistyped.out, "");
      EXPECT_EQ(mistyped.err,
                banner() + k_signed_in + c.progress +
                    "❌ Organization 99 is not one this account can use; `tarvik organizations list` "
                    "shows the ones it can\n");
      // One listing is enough for every command. For `tree`, which needs the organization's name
      // anyway, this shows that the check reuses the listing it already has.
      EXPECT_EQ(organization_requests() - before, 1u);

      // Now 99 belongs to the account and is merely empty, so the same arguments give the hint,
      // the report and status 0.
      server.service().set_organizations({{.id = 7, .name = "Partner Org"}, {.id = 99, .name = "Quiet Org"}});
      before = organization_requests();
      const auto quiet = run(args);
      EXPECT_EQ(quiet.status, 0) << quiet.err;
      EXPECT_EQ(quiet.out, c.out);
      // Just the beginning is compared, because a command may write more to the error stream after
      // the hint.
      EXPECT_TRUE(quiet.err.starts_with(banner() + k_signed_in + c.progress + k_hint)) << quiet.err;
      EXPECT_EQ(organization_requests() - before, 1u);

      // With the listing refused, nothing proves the id wrong, so the run goes on as it does for a
      // known organization.
      server.set_reply("/api/v1/organizations/", testing::Reply{403, "not for you"});
      const auto unknown = run(args);
      EXPECT_EQ(unknown.status, 0) << unknown.err;
      // The tree, which wanted the organization's name, says why it has none.
      const std::string unnamed =
          args.back() == "tree"
              ? "  ⚠ Could not read the organization's name: HTTP 403 Forbidden — not for you\n"
              : "";
      // For `tree` the warning about the name stands before the progress line, because it reads
      // the organizations before it fetches customers.
      EXPECT_TRUE(unknown.err.starts_with(banner() + k_signed_in + unnamed + c.progress + k_hint))
          << unknown.err;
    }
  }

  // No second listing when the organization has customers, nor a hint then
  // or when it was not named.
  server.clear_replies();
  // The account does not list 99, yet 99 now has a customer. The run must accept the id without
  // asking, so the count of organization requests stays the same.
  server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
  server.service().set_organization_customers_json(99, {R"({"Id": 1, "Name": "Contoso"})"});
  const std::size_t before = organization_requests();
  EXPECT_EQ(run({"--org", "99", "customers", "list"}).err.find("⚠"), std::string::npos);
  EXPECT_EQ(organization_requests(), before);
  // Without --org the organization comes from the account's own listing, so an empty result needs
  // neither a check nor a hint.
  server.service().set_customers({});
  const auto chosen = run({"customers", "list"});
  EXPECT_EQ(chosen.status, 0);
  EXPECT_EQ(chosen.err.find("⚠"), std::string::npos) << chosen.err;
}

}  // namespace
}  // namespace tarvik
