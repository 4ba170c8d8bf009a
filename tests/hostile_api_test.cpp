/*
 * Runs the whole program against a local fake Cloud-iQ that has been made to misbehave, and pins
 * the exit status, the last error line, the skip warnings and the report bytes. Most tests are
 * tables: a row's arrangement spoils the five-customer data set, then check() runs it once, or
 * check_every_jobs_count() runs it at several --jobs values that must end alike. Request counts
 * start at the sign-in; an undisturbed export makes eight: sign-in, organizations, one page of
 * customers and five subscription listings. The remaining tests set up their servers by hand, for
 * redaction, descriptor limits and terminal output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "harness.hpp"

// Whole runs against a Cloud-iQ that misbehaves: it stops answering, pages
// without end, echoes the credentials, answers without limit or hands out a
// token no header can carry. Each run must end with one clear error, leave
// an existing report file alone and show no secret in any form.

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Invocation;
using testing::Paging;
using testing::Reply;

// Given alone as a reply target, such a path matches every query. The helpers further down append
// a query to it, to reach the listing of one customer or one organization.
constexpr auto k_customers = "/api/v1/customertenants/";
constexpr auto k_subscriptions = "/api/v1/subscriptions/";
constexpr auto k_sign_in = "/api/v1/connect/token";
// Written to the --out file before a run. Finding these bytes afterwards shows that the run left
// the old report in place, which an absent file could not show.
constexpr auto k_previous = "previous report\n";
// Far beyond every time-out of these runs, cut short when the server stops.
const Reply k_silence{.delay = 60s};
// The time-out of the runs that wait out a silence; the others keep a long
// one, so that a busy machine does not fail them.
constexpr auto k_short_wait = 300ms;
// Headers, then half of the promised body, then the connection closes.
const Reply k_hang_up{.body = std::string(50, ' '), .drop_mid_body = true};

// The token and credentials hold characters that form encoding and Base64
// change, so that each form of them is a different text.
constexpr auto k_token = "t0k3n+/x==";
// Written into a header as it stands, this token would end the Authorization line and start a
// header of its own, so the run must refuse it before it sends another request.
constexpr auto k_crlf_token = "t0k3n\r\nX-Injected: 1";
// The harness takes the client secret and the password from this environment and searches the
// output for them as typed, which is why the list below holds their encoded forms and not these
// two texts.
Environment hostile_credentials() {
  return {{"CRAYON_CLIENT_ID", "client-id"},
          {"CRAYON_CLIENT_SECRET", "s3cr/t+k=y é"},
          {"CRAYON_USERNAME", "admin@example.com"},
          {"CRAYON_PASSWORD", "p@ss w0rd&1"}};
}
// Every form of them, besides the secret and password as typed.
const std::vector<std::string> k_secret_forms = {
    k_token,
    "t0k3n%2B%2Fx%3D%3D",
    "dDWoJ51hG2g7AJ==",
    k_crlf_token,
    "s3cr%2Ft%2Bk%3Dy+%C3%A9",
    "czNjci90K2s9eSDDqQ==",
    "p%40ss+w0rd%261",
    "cEBzcyB3MHJkJjE=",
    "client-id:s3cr/t+k=y é",
    "client-id%3As3cr%2Ft%2Bk%3Dy+%C3%A9",
    "Y2xpZW50LWlkOnMzY3IvdCtrPXkgw6k=",
};

// The credentials echo of FakeServer, redacted.
constexpr auto k_sign_in_echo =
    "sign-in: Basic [redacted] | Basic: [redacted] | form: "
    "grant_type=password&username=admin%40example.com&password=[redacted]&scope=CustomerApi";

// mask_waits() writes the same {ms} in place of the time that libcurl reports, so the expected
// text holds however long the wait took.
const std::string k_timed_out =
    "Network error: Operation timed out after {ms} milliseconds with 0 bytes received";
// libcurl's words for k_hang_up: the headers promise 50 bytes, half of them arrive, and 25 remain.
constexpr auto k_hung_up = "transfer closed with 25 bytes remaining to read";

constexpr auto k_expiring_header = "Customer,SubscriptionId,Product,Seats,Status,EndDate\n";
constexpr auto k_licenses_header =
    "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n";
// A customer whose listing failed keeps its entry but has no "subscriptions" key, as Tailspin
// shows. The other four appear in full, so one failure costs the report nothing else.
constexpr auto k_tree_json_without_tailspin = R"({
  "customers": [
    {
      "domain": "contoso.com",
      "id": 1,
      "name": "Contoso",
      "subscriptions": [
        {
          "end_date": "2025-06-11",
          "id": 11,
          "name": "Plan 1",
          "quantity": 1,
          "status": "active"
        }
      ]
    },
    {
      "domain": "fabrikam.com",
      "id": 2,
      "name": "Fabrikam",
      "subscriptions": [
        {
          "end_date": "2025-06-12",
          "id": 21,
          "name": "Plan 2",
          "quantity": 2,
          "status": "active"
        }
      ]
    },
    {
      "domain": "northwind.com",
      "id": 3,
      "name": "Northwind",
      "subscriptions": [
        {
          "end_date": "2025-06-13",
          "id": 31,
          "name": "Plan 3",
          "quantity": 3,
          "status": "active"
        }
      ]
    },
    {
      "domain": "tailspin.com",
      "id": 4,
      "name": "Tailspin"
    },
    {
      "domain": "woodgrove.com",
      "id": 5,
      "name": "Woodgrove",
      "subscriptions": [
        {
          "end_date": "2025-06-15",
          "id": 51,
          "name": "Plan 5",
          "quantity": 5,
          "status": "active"
        }
      ]
    }
  ],
  "org_id": 1,
  "organization": "Partner Org"
}
)";

std::string repeated(std::string_view text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// Replies are matched against the target as sent, so this must spell the program's query exactly,
// parameter order included. It names page 1 at a page size of 100 for organization 1; a later page
// or another page size is a different target and gets the normal answer.
std::string subscriptions_of(std::uint64_t customer) {
  return std::string(k_subscriptions) +
         "?OrganizationId=1&Page=1&PageSize=100&CustomerTenantId=" + std::to_string(customer);
}

// Items with ids from..to, for listings that must fill pages.
std::vector<std::string> numbered_items(std::uint64_t from, std::uint64_t to) {
  // Both ends are included: 1000 to 1099 makes 100 items, which is exactly one full page at the
  // default page size, so the reader has to ask for page 2.
  std::vector<std::string> items;
  for (std::uint64_t id = from; id <= to; ++id) items.push_back("{\"Id\":" + std::to_string(id) + "}");
  return items;
}

// The same, each with an end date, so that no report reads one in detail.
std::vector<std::string> numbered_dated_items(std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> items;
  for (std::uint64_t id = from; id <= to; ++id)
    items.push_back("{\"Id\":" + std::to_string(id) + ",\"EndDate\":\"2025-06-30T00:00:00Z\"}");
  return items;
}

// Time-outs say how long they waited; that number is not pinned.
std::string mask_waits(const std::string& text) {
  static const std::regex wait("after [0-9]+ milliseconds");
  return std::regex_replace(text, wait, "after {ms} milliseconds");
}

// One closing newline is dropped first, or the last line would be the empty text behind it. In a
// text without a newline rfind() gives npos, and npos + 1 wraps round to 0, so the whole text is
// returned.
std::string last_line(const std::string& text) {
  std::string_view rest(text);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  return std::string(rest.substr(rest.rfind('\n') + 1));
}

// Returns the lines that name a skipped customer or an item a listing held
// twice.
std::vector<std::string> skipped_warnings(const std::string& err) {
  std::vector<std::string> warnings;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // The first prefix takes skipped customers and skipped organizations, the second the items
    // that a listing held more than once. Warnings about orphans or an organization's name start
    // differently; a row checks those through err_line.
    if (line.starts_with("  ⚠ Skipped ") || line.starts_with("  ⚠ The "))
      warnings.push_back(mask_waits(line));
  }
  return warnings;
}

// One failing run for check(), which expects exit status 1 whatever the row says. A row that
// should succeed, or that must hold at several --jobs values, belongs in a JobsCase.
struct Case {
  std::string name;
  // Called after the five customers are in place, so it can replace a part of the data or lay a
  // reply over a route.
  std::function<void(FakeServer&)> arrange;
  std::vector<std::string> args;
  std::string last_line;                   // the ❌ line, exactly (a time-out's milliseconds as {ms})
  std::vector<std::string> warnings = {};  // the "  ⚠ Skipped customer" lines in order
  // The sign-in counts too. An exact number shows both that the run stopped where it should and
  // that no request was repeated without being asked for.
  std::size_t requests = 0;                // requests the server got in all
  // The bytes of the --out file after the run; unset when the file must stay
  // as it was before.
  std::optional<std::string> file = std::nullopt;
  // Compared as a whole line; left empty, it is not checked.
  std::string report_line = {};  // a line that standard output must hold
  std::chrono::milliseconds timeout = 10s;
  // Taken from a default HttpOptions, so a row that does not set it runs with the program's own
  // limit.
  std::size_t max_body_size = HttpOptions{}.max_body_size;
  // Lets a row reach a bound of the run with a handful of requests, where the default would take
  // thousands of pages.
  RunLimits limits = {};
};

// Serves five customers of organization 1, each with one subscription that
// ends within 30 days.
void serve_five_customers(FakeServer& server) {
  auto& service = server.service();
  service.set_token(k_token);
  service.set_organizations({{.id = 1, .name = "Partner Org"}});
  service.set_customers({{1, "Contoso", "contoso.com"},
                         {2, "Fabrikam", "fabrikam.com"},
                         {3, "Northwind", "northwind.com"},
                         {4, "Tailspin", "tailspin.com"},
                         {5, "Woodgrove", "woodgrove.com"}});
  for (std::uint64_t customer = 1; customer <= 5; ++customer) {
    Subscription subscription;
    // Subscription ids come out as 11, 21, 31, 41 and 51, so an id in a report tells which
    // customer it belongs to.
    subscription.id = 10 * customer + 1;
    subscription.name = "Plan " + std::to_string(customer);
    subscription.quantity = static_cast<std::int64_t>(customer);
    // The reports show status 1 as "active".
    subscription.status = 1;
    // Gives 2025-06-11 to 2025-06-15, which is 10 to 14 days after the pinned 2025-06-01. The text
    // is put together from one digit, so it is a valid date for customer numbers 1 to 9 only.
    subscription.end_date = "2025-06-1" + std::to_string(customer) + "T00:00:00Z";
    service.set_subscriptions(customer, {subscription});
  }
}

// Serves five customers as serve_five_customers() does, spoilt by the case's
// arrangement; runs the case with an existing --out file and checks how it
// ends.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  FakeServer server;
  serve_five_customers(server);
  // The order matters: run before serve_five_customers(), the arrangement's own customers or token
  // would be overwritten.
  c.arrange(server);

  testing::TempDir dir;
  std::optional<std::string> out_file;
  // Looks for the argument behind "--out". The bound i + 1 keeps a closing "--out" without a value
  // from reading past the end, and holds for an empty list as well.
  for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (c.args[i] == "--out") out_file = c.args[i + 1];
  }
  // The old report must exist before the run starts, since the rows without an expected file claim
  // that it survives.
  if (out_file) dir.write(*out_file, k_previous);

  HttpOptions http;
  http.timeout = c.timeout;
  http.max_body_size = c.max_body_size;
  const auto result = testing::run_tarvik(Invocation{.args = c.args,
                                                     .env = hostile_credentials(),
                                                     .cwd = dir.path(),
                                                     .http = http,
                                                     .api_base = server.base_url(),
                                                     .secrets = k_secret_forms,
                                                     .limits = c.limits});

  // These are expectations, not assertions, so a row that fails in one respect still reports the
  // others, and the rows after it still run.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(mask_waits(last_line(result.err)), "❌ " + c.last_line);
  EXPECT_EQ(skipped_warnings(result.err), c.warnings);
  EXPECT_EQ(server.requests().size(), c.requests);
  if (out_file) {
    // With --out the report goes to the file alone; even a failed run must not spill a part of it
    // to standard output.
    EXPECT_EQ(result.out, "");
    // The waits are masked here as well, because a report can quote a failed listing's error text.
    // A row that leaves `file` unset expects the previous bytes.
    EXPECT_EQ(mask_waits(dir.read(*out_file)), c.file.value_or(k_previous));
    // Nothing else: no temporary file of the report is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  if (!c.report_line.empty()) {
    // The newline put in front lets the first line of the output match, and the newlines around
    // the wanted text keep it from matching a part of a longer line.
    EXPECT_NE(("\n" + result.out).find("\n" + c.report_line + "\n"), std::string::npos) << result.out;
  }
}

// A cron line whose environment lost the client id and secret signs in with
// the Basic credential ":" (Base64 "Og=="), which is no secret: the colons
// of the API's answers stay as they are, while the password and the token
// are still hidden.
TEST(HostileApi, AnEmptyClientIdAndSecretHideNothingOfTheAnswers) {
  struct EmptyCase {
    std::string name;
    std::function<void(FakeServer&)> arrange;
    std::string last_line;
  };
  // What the server saw at the sign-in, as the program must show it. The Basic credential stays
  // readable because it stands for two empty texts, while the password in the form is still
  // hidden.
  const std::string echoed =
      " | sign-in: Basic Og== | Basic: : | form: "
      "grant_type=password&username=admin%40example.com&password=[redacted]&scope=CustomerApi";
  const std::vector<EmptyCase> cases = {
      {.name = "the sign-in refused",
       .arrange =
           [](FakeServer& s) {
             // The server puts the credentials it received in place of {credentials}. At this
             // point there is no token yet, so the echoed header is the Basic one.
             s.set_reply(k_sign_in, {.status = 401,
                                     .body = R"({"error": "invalid_client", "seen": "{credentials}"})",
                                     .echo_credentials = true});
           },
       .last_line = R"(❌ Auth failed (HTTP 401 Unauthorized): {"error": "invalid_client", "seen": )"
                    R"("Authorization: Basic Og==)" +
                    echoed + "\"}"},
      {.name = "a listing refused",
       .arrange =
           [](FakeServer& s) {
             // The organization listing is the first request that carries the token, so its echo
             // starts with the Bearer header, followed by what the sign-in had sent.
             s.set_reply(
                 "/api/v1/organizations/",
                 {.status = 400, .body = R"({"Message": "{credentials}"})", .echo_credentials = true});
           },
       .last_line =
           R"(❌ HTTP 400 Bad Request — {"Message": "Authorization: Bearer [redacted])" + echoed + "\"}"},
  };
  for (const EmptyCase& c : cases) {
    for (const char* jobs : {"1", "8"}) {
      SCOPED_TRACE(c.name + " at --jobs " + jobs);
      FakeServer server;
      serve_five_customers(server);
      c.arrange(server);
      // The environment leaves out the client id and the secret, so the program prompts for both,
      // and the two blank lines of the input answer with nothing. The listed secrets are forms of
      // the token and the password, the two texts that must stay hidden here.
      const auto result = testing::run_tarvik(
          Invocation{.args = {"--jobs", jobs, "customers", "list"},
                     .env = {{"CRAYON_USERNAME", "admin@example.com"}, {"CRAYON_PASSWORD", "p@ss w0rd&1"}},
                     .input = "\n\n",
                     .api_base = server.base_url(),
                     .secrets = {k_token, "t0k3n%2B%2Fx%3D%3D", "dDWoJ51hG2g7AJ==", "p%40ss+w0rd%261",
                                 "cEBzcyB3MHJkJjE="}});
      EXPECT_EQ(result.status, 1);
      // The prompts, answered from a pipe, end no line.
      EXPECT_TRUE(result.err.ends_with(c.last_line + "\n")) << result.err;
    }
  }
}

TEST(HostileApi, SignInFailsWithoutShowingTheCredentials) {
  // Every row ends after one request. A failed sign-in leaves nothing to ask with, and a token
  // that no header can hold is refused before the organization listing is asked for. The --out
  // file is given in each row to show that a run that never got going leaves the old report alone.
  const std::vector<Case> cases = {
      {.name = "never answers",
       .arrange = [](FakeServer& s) { s.die_after(k_sign_in, 0, k_silence); },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = k_timed_out,
       .requests = 1,
       .timeout = k_short_wait},
      {.name = "401 echoing the credentials",
       .arrange =
           [](FakeServer& s) {
             // The user name stays readable in the quoted answer, while the Basic credential, its
             // decoded form and the password are each replaced.
             s.set_reply(k_sign_in, {.status = 401, .body = "{credentials}", .echo_credentials = true});
           },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = std::string("Auth failed (HTTP 401 Unauthorized): Authorization: Basic [redacted] | ") +
                    k_sign_in_echo,
       .requests = 1},
      {.name = "no token, the credentials echoed as the error",
       .arrange =
           [](FakeServer& s) {
             // No status is set, so this is a 200, a success without a token in it. The program
             // then quotes the answer's error field, which needs the same redaction as the body of
             // a refused sign-in.
             s.set_reply(k_sign_in, {.body = R"({"error":"{credentials}"})", .echo_credentials = true});
           },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = std::string("No token received: Authorization: Basic [redacted] | ") + k_sign_in_echo,
       .requests = 1},
      {.name = "token with CR LF is never sent",
       .arrange = [](FakeServer& s) { s.service().set_token(k_crlf_token); },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Invalid token: it holds characters that cannot be sent in a header",
       .requests = 1},
  };
  for (const Case& c : cases) check(c);
}

TEST(HostileApi, QuotedApiTextsAreRedactedThenCut) {
  // Redaction has to come before the cut. Cut first, a secret that crosses the limit would leave a
  // piece that no longer matches the whole text and would be shown. The rows place the secret and
  // a wide character right at the limit to hold that order.
  const std::vector<Case> cases = {
      {.name = "500 echoing the credentials",
       .arrange =
           [](FakeServer& s) {
             // Three requests: the sign-in, the organizations and this listing. Without --retries
             // a 500 is not sent again.
             s.set_reply(k_customers, {.status = 500, .body = "{credentials}", .echo_credentials = true});
           },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = std::string("HTTP 500 Internal Server Error — Authorization: Bearer [redacted] | ") +
                    k_sign_in_echo,
       .requests = 3},
      {.name = "token across the cut",
       .arrange =
           [](FakeServer& s) {
             // The quoted text ends after 500 bytes: 470 of filler, 22 of "Authorization: Bearer "
             // and the first 8 of "[redacted]". The cut goes through the replacement and not
             // through the token.
             s.set_reply(
                 k_customers,
                 {.status = 500, .body = std::string(470, 'x') + "{credentials}", .echo_credentials = true});
           },
       .args = {"customers", "list"},
       .last_line =
           "HTTP 500 Internal Server Error — " + std::string(470, 'x') + "Authorization: Bearer [redacte…",
       .requests = 3},
      {.name = "cut at a character boundary",
       .arrange =
           [](FakeServer& s) {
             // The limit counts bytes, and é takes two in UTF-8. Byte 500 is the first half of the
             // first é, so the cut moves back to 499 and leaves no broken character before the
             // ellipsis.
             s.set_reply(k_customers, {.status = 500, .body = std::string(499, 'x') + "ééé"});
           },
       .args = {"customers", "list"},
       .last_line = "HTTP 500 Internal Server Error — " + std::string(499, 'x') + "…",
       .requests = 3},
      {.name = "500 repeating the form-encoded token",
       .arrange =
           [](FakeServer& s) {
             // The form-encoded token has 18 bytes, so the body is 9,000,000 bytes long, large but
             // under the size limit. Redacted, 50 replacements of 10 bytes fill the 500 exactly.
             s.set_reply(k_customers, {.status = 500, .body = repeated("t0k3n%2B%2Fx%3D%3D", 500'000)});
           },
       .args = {"customers", "list"},
       .last_line = "HTTP 500 Internal Server Error — " + repeated("[redacted]", 50) + "…",
       .requests = 3},
      {.name = "unreadable subscription listing, the token across its 200-byte cut",
       .arrange =
           [](FakeServer& s) {
             // This path has a cut of its own: 170 bytes of filler, 22 of the header text and 8 of
             // "[redacted]" make 200, and no ellipsis follows. The other four customers are still
             // read, which gives the usual eight requests.
             s.set_reply(subscriptions_of(2),
                         {.body = std::string(170, 'x') + "{credentials}", .echo_credentials = true});
           },
       .args = {"subscriptions", "expiring"},
       .last_line = "Incomplete report: 1 customer(s) could not be read",
       .warnings =
           {"  ⚠ Skipped customer Fabrikam (2): Parse error: expected value at line 1 column 1 — Body: " +
            std::string(170, 'x') + "Authorization: Bearer [redacte"},
       .requests = 8},
      {.name = "tree error line",
       .arrange =
           [](FakeServer& s) {
             // The same error text goes to two places, the skip warning and a line inside the tree
             // itself, and both must be redacted. The tree makes one request more than the other
             // reports, hence nine.
             s.set_reply(subscriptions_of(2),
                         {.status = 500, .body = "{credentials}", .echo_credentials = true});
           },
       .args = {"tree"},
       .last_line = "Incomplete report: 1 customer(s) could not be read",
       .warnings = {std::string("  ⚠ Skipped customer Fabrikam (2): HTTP 500 Internal Server Error — "
                                "Authorization: Bearer [redacted] | ") +
                    k_sign_in_echo},
       .requests = 9,
       .report_line = std::string("  │     (error: HTTP 500 Internal Server Error — Authorization: Bearer "
                                  "[redacted] | ") +
                      k_sign_in_echo + ")"},
  };
  for (const Case& c : cases) check(c);
}

TEST(HostileApi, BodiesOver64MiBAreAbandonedAsAnswers) {
  // The limit is 64 MiB, or 67,108,864 bytes, and the streamed answer goes beyond it. In the first
  // row it hits the customer listing, without which there is no report, so the old file stays.
  const std::vector<Case> cases = {
      {
          .name = "customer listing",
          .arrange = [](FakeServer& s) { s.set_reply(k_customers, {.streamed_size = 100'000'000}); },
          .args = {"--out", "report.csv", "customers", "list"},
          .last_line = "Response too large (over 64 MiB)",
          .requests = 3,
      },
      // A lower limit keeps this one quick.
      {.name = "three subscription listings in a row skip their customers",
       .arrange =
           [](FakeServer& s) {
             // With the limit at 1 MiB the answers for customers 2, 3 and 4 are all abandoned.
             // They are answers all the same, so three in a row do not count as an API gone
             // silent: Woodgrove is still read, and the report is written with the two customers
             // that could be.
             for (const std::uint64_t customer : {2, 3, 4}) {
               s.set_reply(subscriptions_of(customer), {.streamed_size = 100'000'000});
             }
           },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Incomplete report: 3 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): Response too large (over 1 MiB)",
                    "  ⚠ Skipped customer Northwind (3): Response too large (over 1 MiB)",
                    "  ⚠ Skipped customer Tailspin (4): Response too large (over 1 MiB)"},
       .requests = 8,
       .file = std::string(k_expiring_header) + "Contoso,11,Plan 1,1,active,2025-06-11\n" +
               "Woodgrove,51,Plan 5,5,active,2025-06-15\n",
       .max_body_size = std::size_t{1} << 20},
  };
  for (const Case& c : cases) check(c);
}

TEST(HostileApi, PagingNeverLoopsNorDrops) {
  // Returns an arrangement instead of running one, hence the two pairs of parentheses where it is
  // used. The items hold ids alone, as these rows stop before a report needs more.
  const auto customers = [](std::uint64_t count) {
    return [count](FakeServer& s) { s.service().set_customers_json(numbered_items(1, count)); };
  };
  const std::vector<Case> cases = {
      {.name = "customer listing ignores the page",
       .arrange =
           [&](FakeServer& s) {
             // 150 customers need two pages. The server gives the first hundred again for page 2,
             // and the run must notice the repeat: going on would never end, and stopping quietly
             // would drop 50 customers. Sign-in, organizations and two pages make four requests.
             customers(150)(s);
             s.set_paging(k_customers, {.mode = Paging::Mode::IgnoresPage});
           },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Paging stopped: page 2 repeats page 1",
       .requests = 4},
      {.name = "customer listing without end, announcing 150",
       .arrange =
           [](FakeServer& s) {
             // The server goes on handing out pages after the 150 items it announced. The run
             // gives up at page 4, which makes six requests with the sign-in and the
             // organizations.
             s.set_paging(k_customers, {.mode = Paging::Mode::Endless, .total_hits = 150});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "Paging stopped: page 4 lies beyond the 150 items announced",
       .requests = 6},
      // The run's listing limit set low (the default is 1,000,000), to
      // reach it quickly.
      {.name = "customer listing without end, announcing nothing",
       .arrange = [](FakeServer& s) { s.set_paging(k_customers, {.mode = Paging::Mode::Endless}); },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = "Paging stopped: page 11 lies beyond the 1000 items a listing may hold",
       .requests = 13,
       .limits = {.listing_items = 1000}},
      {.name = "one subscription listing ignores the page",
       .arrange =
           [](FakeServer& s) {
             // One hundred items fill the first page exactly, so a second page is asked for, which
             // turns out to be the first again. The setting applies to requests whose target holds
             // the given text, so the other four customers page normally and stay in the report.
             // One extra page makes nine requests.
             s.service().set_subscriptions_json(2, numbered_items(1000, 1099));
             s.set_paging(k_subscriptions,
                          {.mode = Paging::Mode::IgnoresPage, .only_with = "CustomerTenantId=2"});
           },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Incomplete report: 1 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): Paging stopped: page 2 repeats page 1"},
       .requests = 9,
       .file = std::string(k_expiring_header) + "Contoso,11,Plan 1,1,active,2025-06-11\n" +
               "Northwind,31,Plan 3,3,active,2025-06-13\n" + "Tailspin,41,Plan 4,4,active,2025-06-14\n" +
               "Woodgrove,51,Plan 5,5,active,2025-06-15\n"},
      {.name = "one subscription listing without end",
       .arrange =
           [](FakeServer& s) {
             // Four pages for Tailspin instead of one give twelve requests: four before the
             // subscription listings, as for any tree, four for Tailspin and four for the other
             // customers. The JSON report is still written, with Tailspin's subscriptions left
             // out.
             s.set_paging(
                 k_subscriptions,
                 {.mode = Paging::Mode::Endless, .total_hits = 150, .only_with = "CustomerTenantId=4"});
           },
       .args = {"--format", "json", "--out", "tree.json", "tree"},
       .last_line = "Incomplete report: 1 customer(s) could not be read",
       .warnings =
           {"  ⚠ Skipped customer Tailspin (4): Paging stopped: page 4 lies beyond the 150 items announced"},
       .requests = 12,
       .file = k_tree_json_without_tailspin},
  };
  for (const Case& c : cases) check(c);
}

TEST(HostileApi, AReportStopsWhenCloudIqStopsAnswering) {
  // The rule these rows hold: three customers in a row without an answer end the run. The first
  // two get a skip warning, the third becomes the last line, and customers after it are not asked
  // for. Such a run writes no report, so the previous file is expected everywhere. die_after()
  // lets the given number of requests to a path succeed and then gives the reply to whatever comes
  // next. In the first row that is one good listing and three silent ones, seven requests in all.
  const std::vector<Case> cases = {
      {.name = "silent after the first customer",
       .arrange = [](FakeServer& s) { s.die_after(k_subscriptions, 1, k_silence); },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Cloud-iQ stopped answering: " + k_timed_out,
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): " + k_timed_out,
                    "  ⚠ Skipped customer Northwind (3): " + k_timed_out},
       .requests = 7,
       .timeout = k_short_wait},
      {.name = "silent once the customers are listed",
       .arrange = [](FakeServer& s) { s.die_after(k_customers, 1, k_silence); },
       .args = {"--out", "tree.txt", "tree"},
       .last_line = "Cloud-iQ stopped answering: " + k_timed_out,
       .warnings = {"  ⚠ Skipped customer Contoso (1): " + k_timed_out,
                    "  ⚠ Skipped customer Fabrikam (2): " + k_timed_out},
       .requests = 7,
       // The old file stays: the run ended without a report.
       .timeout = k_short_wait},
      {.name = "hangs up after the second customer",
       .arrange = [](FakeServer& s) { s.die_after(k_subscriptions, 2, k_hang_up); },
       .args = {"--out", "tree.csv", "tree"},
       .last_line = std::string("Cloud-iQ stopped answering: ") + k_hung_up,
       .warnings = {std::string("  ⚠ Skipped customer Northwind (3): ") + k_hung_up,
                    std::string("  ⚠ Skipped customer Tailspin (4): ") + k_hung_up},
       // The old file stays: the run ended without a report.
       .requests = 9},
      {.name = "hangs up after an export has written more than a buffer to its file",
       .arrange =
           [](FakeServer& s) {
             // 950 subscriptions take ten pages, nine full ones and one of 50, so two customers
             // use up the 20 answers granted below. By then the export has produced 1,900 rows,
             // and the old file must still survive. The requests are 3 before the subscriptions,
             // 20 answered pages and 3 hang-ups, 26 together.
             s.service().set_subscriptions_json(1, numbered_dated_items(1000, 1949));
             s.service().set_subscriptions_json(2, numbered_dated_items(2000, 2949));
             s.die_after(k_subscriptions, 20, k_hang_up);
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = std::string("Cloud-iQ stopped answering: ") + k_hung_up,
       .warnings = {std::string("  ⚠ Skipped customer Northwind (3): ") + k_hung_up,
                    std::string("  ⚠ Skipped customer Tailspin (4): ") + k_hung_up},
       .requests = 26},
      {.name = "hangs up while a spreadsheet is being written",
       .arrange = [](FakeServer& s) { s.die_after(k_subscriptions, 2, k_hang_up); },
       .args = {"--out", "licenses.ods", "export", "licenses"},
       .last_line = std::string("Cloud-iQ stopped answering: ") + k_hung_up,
       .warnings = {std::string("  ⚠ Skipped customer Northwind (3): ") + k_hung_up,
                    std::string("  ⚠ Skipped customer Tailspin (4): ") + k_hung_up},
       .requests = 8},
      {.name = "hangs up once the customers are listed",
       .arrange = [](FakeServer& s) { s.die_after(k_customers, 1, k_hang_up); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = std::string("Cloud-iQ stopped answering: ") + k_hung_up,
       .warnings = {std::string("  ⚠ Skipped customer Contoso (1): ") + k_hung_up,
                    std::string("  ⚠ Skipped customer Fabrikam (2): ") + k_hung_up},
       .requests = 6},
  };
  for (const Case& c : cases) check(c);
}

TEST(HostileApi, FailuresThatAreNotThreeUnansweredInARowSkipCustomers) {
  // The counterpart of the test before: here customers fail, but never three in a row without an
  // answer. A 503 is an answer, so in the first row all five customers are tried. As none could be
  // read, that run has nothing to report and leaves the old file in place.
  const std::vector<Case> cases = {
      {.name = "every subscription listing answers 503",
       .arrange = [](FakeServer& s) { s.set_reply(k_subscriptions, {.status = 503, .body = "busy"}); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "No customer could be read; the last error: HTTP 503 Service Unavailable — busy",
       .warnings = {"  ⚠ Skipped customer Contoso (1): HTTP 503 Service Unavailable — busy",
                    "  ⚠ Skipped customer Fabrikam (2): HTTP 503 Service Unavailable — busy",
                    "  ⚠ Skipped customer Northwind (3): HTTP 503 Service Unavailable — busy",
                    "  ⚠ Skipped customer Tailspin (4): HTTP 503 Service Unavailable — busy",
                    "  ⚠ Skipped customer Woodgrove (5): HTTP 503 Service Unavailable — busy"},
       .requests = 8},
      {.name = "an answer between silences",
       .arrange =
           [](FakeServer& s) {
             // Customer 3 answers between the silences and starts the count again. Customers 4 and
             // 5 then bring it to two, one short of the limit, so the run ends with an incomplete
             // report that holds Contoso and Northwind.
             for (const std::uint64_t customer : {2, 4, 5})
               s.set_reply(subscriptions_of(customer), k_silence);
           },
       .args = {"--out", "report.csv", "subscriptions", "expiring"},
       .last_line = "Incomplete report: 3 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): " + k_timed_out,
                    "  ⚠ Skipped customer Tailspin (4): " + k_timed_out,
                    "  ⚠ Skipped customer Woodgrove (5): " + k_timed_out},
       .requests = 8,
       .file = std::string(k_expiring_header) + "Contoso,11,Plan 1,1,active,2025-06-11\n" +
               "Northwind,31,Plan 3,3,active,2025-06-13\n",
       .timeout = k_short_wait},
  };
  for (const Case& c : cases) check(c);
}

// A run that must end the same whatever --jobs says: the same status, last
// line on standard error, skip warnings and report bytes.
struct JobsCase {
  std::string name;
  std::function<void(FakeServer&)> arrange;
  std::vector<std::string> args;  // after "--jobs N"
  int status = 1;
  // Given with its ❌ sign, unlike in Case, because a successful run ends with some other line.
  std::string last_line;                   // the last line of standard error ({ms} for a time-out)
  std::vector<std::string> warnings = {};  // the lines of skipped_warnings() in order
  // The --out file after the run (unset: as it was before), or standard
  // output without --out.
  std::optional<std::string> report = std::nullopt;
  // Long enough that a busy machine does not trip over it. Rows that wait out a silence set
  // k_short_wait instead.
  std::chrono::milliseconds timeout = 10s;
  std::vector<std::string> secrets = {};  // more texts no output may show
  std::string err_line = {};              // a line standard error must hold
  // "auto" leaves the number of parallel requests to the program. Rows that would gain nothing
  // from 32 name a shorter list.
  std::vector<std::string> jobs = {"1", "8", "32", "auto"};
  RunLimits limits = {};
  // Left unset where parallel runs may send requests that a run with one job would never reach,
  // since the number then depends on timing.
  std::optional<std::size_t> requests = std::nullopt;  // the requests the server got in all
  // Pins how a request was spelt, for instance the page size asked for after the server had
  // shortened a page.
  std::string target = {};                             // a request target the server must have got
};

void check_every_jobs_count(const JobsCase& c) {
  for (const std::string& jobs : c.jobs) {
    SCOPED_TRACE(c.name + " at --jobs " + jobs);
    FakeServer server;
    serve_five_customers(server);
    // A new server for every jobs count, because replies that are used up and listings that shift
    // a set number of times would otherwise carry over from one run to the next.
    c.arrange(server);

    testing::TempDir dir;
    std::optional<std::string> out_file;
    for (std::size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--out") out_file = c.args[i + 1];
    }
    // The same bytes stand in the file before every run, so a report left unset in the row means
    // that the run must not replace them.
    if (out_file) dir.write(*out_file, k_previous);
    // --jobs goes in front of the row's own arguments, so that it comes before the command.
    std::vector<std::string> args = {"--jobs", jobs};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Waits between retries pass at once: sleeping moves the clock on.
    auto slept = std::make_shared<std::chrono::milliseconds>(0);
    HttpOptions http;
    http.timeout = c.timeout;
    // Both hooks hold the same counter through a shared pointer, so a wait recorded here is seen
    // by the clock even after the options have been copied.
    http.sleep = [slept](std::chrono::milliseconds wait) { *slept += wait; };
    const auto start = std::chrono::steady_clock::now();
    // Time for the program is a fixed start plus the skipped waits plus what the server reports as
    // elapsed. A row can therefore let minutes pass at once, which the token renewals need. The
    // server is held by reference and must outlive the run.
    http.clock = [slept, start, &server] { return start + *slept + server.elapsed(); };
    // Every row searches for the usual forms; a row that uses another token adds its spellings to
    // them.
    std::vector<std::string> secrets = k_secret_forms;
    secrets.insert(secrets.end(), c.secrets.begin(), c.secrets.end());
    const auto result = testing::run_tarvik(Invocation{.args = args,
                                                       .env = hostile_credentials(),
                                                       .cwd = dir.path(),
                                                       .http = http,
                                                       .api_base = server.base_url(),
                                                       .secrets = secrets,
                                                       .limits = c.limits});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(mask_waits(last_line(result.err)), c.last_line);
    EXPECT_EQ(skipped_warnings(result.err), c.warnings);
    if (!c.err_line.empty()) {
      // Searched for anywhere in the output, since warnings from parallel work need not stand next
      // to the last line.
      EXPECT_NE(("\n" + result.err).find("\n" + c.err_line + "\n"), std::string::npos) << result.err;
    }
    if (out_file) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(mask_waits(dir.read(*out_file)), c.report.value_or(k_previous));
    } else {
      // Without --out the report is expected on standard output, and a row that names none expects
      // that to be empty.
      EXPECT_EQ(result.out, c.report.value_or(""));
    }
    // Taken after the run has returned, so the count and the target are checked against one
    // finished list.
    const auto requests = server.requests();
    if (c.requests) {
      EXPECT_EQ(requests.size(), *c.requests);
    }
    if (!c.target.empty()) {
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const testing::RecordedRequest& r) {
        return r.target == c.target;
      })) << c.target;
    }
  }
}

// The expected export with one customer left out. Ids start at 1, so 0 leaves out none and gives
// the complete report; the row of customer n stands at index n - 1.
std::string five_licenses_but(std::uint64_t missing) {
  const std::vector<std::string> rows = {
      "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n",
      "Fabrikam,2,fabrikam.com,21,Plan 2,2,active,false,—,2025-06-12,false\n",
      "Northwind,3,northwind.com,31,Plan 3,3,active,false,—,2025-06-13,false\n",
      "Tailspin,4,tailspin.com,41,Plan 4,4,active,false,—,2025-06-14,false\n",
      "Woodgrove,5,woodgrove.com,51,Plan 5,5,active,false,—,2025-06-15,false\n",
  };
  std::string report = k_licenses_header;
  for (std::uint64_t customer = 1; customer <= 5; ++customer) {
    if (customer != missing) report += rows[customer - 1];
  }
  return report;
}

// Matches items that hold nothing but an id: name and domain stay empty, so customer 7 gives
// "7,,".
std::string numbered_customers_csv(std::uint64_t count) {
  std::string report = "ID,Name,Domain\n";
  for (std::uint64_t id = 1; id <= count; ++id) report += std::to_string(id) + ",,\n";
  return report;
}

TEST(HostileApi, EveryJobsCountCountsUnansweredCustomersInOrder) {
  // libcurl's words for a connection that closes before a byte of the answer has come.
  const std::string no_reply = "Network error: Empty reply from server";
  // A worker may already have asked for a later customer when an earlier one fails, so the outcome
  // has to be judged in the order of the listing and not of arrival. The first two rows also tell
  // a broken connection from a lasting failure: broken once, the request is sent again even
  // without --retries and the run succeeds; broken every time, it costs that one customer.
  const std::vector<JobsCase> cases = {
      {.name = "a reset for one customer only, retried",
       .arrange = [](FakeServer& s) { s.set_reply(subscriptions_of(3), {.reset = true}); },
       .args = {"--retries", "3", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Northwind (3): " + no_reply},
       .report = five_licenses_but(3)},
      {.name = "a connection broken once is sent again without retries",
       .arrange = [](FakeServer& s) { s.set_reply(subscriptions_of(3), {.times = 1, .reset = true}); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .report = five_licenses_but(0)},
      {.name = "hung requests among good ones",
       .arrange =
           [](FakeServer& s) {
             // Customer 3 answers, which parts the silences into one and then two. With several
             // jobs the silent requests can run out together, yet they must not be taken for three
             // in a row.
             for (const std::uint64_t customer : {2, 4, 5})
               s.set_reply(subscriptions_of(customer), k_silence);
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 3 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): " + k_timed_out,
                    "  ⚠ Skipped customer Tailspin (4): " + k_timed_out,
                    "  ⚠ Skipped customer Woodgrove (5): " + k_timed_out},
       .report = std::string(k_licenses_header) +
                 "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n" +
                 "Northwind,3,northwind.com,31,Plan 3,3,active,false,—,2025-06-13,false\n",
       .timeout = k_short_wait},
      {.name = "three customers in a row unanswered stop where one job stops",
       .arrange =
           [](FakeServer& s) {
             // Customers 2 and 3 are reported as skipped and 4 ends the run. Customer 5 would have
             // answered, and with several jobs may have done so already, but it comes after the
             // stop and must change neither the last line nor the warnings.
             for (const std::uint64_t customer : {2, 3, 4})
               s.set_reply(subscriptions_of(customer), k_silence);
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Cloud-iQ stopped answering: " + k_timed_out,
       .warnings = {"  ⚠ Skipped customer Fabrikam (2): " + k_timed_out,
                    "  ⚠ Skipped customer Northwind (3): " + k_timed_out},
       .timeout = k_short_wait},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// Under --jobs auto a refused request is sent again without using up the
// retries, but one that only ever is refused while others are answered
// ends as it does with one job.
TEST(HostileApi, EveryJobsCountSkipsACustomerThatIsAlwaysRefused) {
  // The wait of one second goes through the sleep hook, so it costs no real time and moves the
  // program's clock instead.
  const Reply refused{.status = 429, .body = "slow down", .headers = {{"Retry-After", "1"}}};
  const std::string skipped = "  ⚠ Skipped customer Northwind (3): HTTP 429 Too Many Requests — slow down";
  // With and without retries the customer ends up skipped with the same warning, and the others
  // are reported. The answers of the others matter under auto: as long as some requests succeed,
  // the refusals are about one listing and not about too many requests at once.
  const std::vector<JobsCase> cases = {
      {.name = "one listing always refused, three retries",
       .arrange = [&](FakeServer& s) { s.set_reply(subscriptions_of(3), refused); },
       .args = {"--retries", "3", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings = {skipped},
       .report = five_licenses_but(3),
       .jobs = {"1", "8", "auto"}},
      {.name = "one listing always refused, no retries",
       .arrange = [&](FakeServer& s) { s.set_reply(subscriptions_of(3), refused); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings = {skipped},
       .report = five_licenses_but(3),
       .jobs = {"1", "8", "auto"}},
      {.name = "two listings always refused, the last one among them",
       .arrange =
           [&](FakeServer& s) {
             // Customer 5 is the last in the listing, so nothing behind it can still bring an
             // answer. The run must give up on it all the same and not go on asking. The wide
             // range of days keeps the end dates from deciding which rows appear.
             s.set_reply(subscriptions_of(3), refused);
             s.set_reply(subscriptions_of(5), refused);
           },
       .args = {"--retries", "3", "--format", "csv", "subscriptions", "expiring", "--days", "100000"},
       .last_line = "❌ Incomplete report: 2 customer(s) could not be read",
       .warnings = {skipped, "  ⚠ Skipped customer Woodgrove (5): HTTP 429 Too Many Requests — slow down"},
       .report = std::string(k_expiring_header) + "Contoso,11,Plan 1,1,active,2025-06-11\n" +
                 "Fabrikam,21,Plan 2,2,active,2025-06-12\n" + "Tailspin,41,Plan 4,4,active,2025-06-14\n",
       .jobs = {"1", "8", "auto"}},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountSignsInAgainBeforeTheTokenExpires) {
  // The token runs out on the program's clock, which the server moves on, so no row waits for
  // real. A renewal in the middle of a report must leave no trace in it: the first row expects the
  // complete export and status 0.
  const std::vector<JobsCase> cases = {
      {.name = "a token that expires during the run is renewed",
       .arrange =
           [](FakeServer& s) { s.set_expiring_tokens(std::chrono::seconds(600), std::chrono::seconds(120)); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .report = five_licenses_but(0)},
      {.name = "a renewal that is refused ends the run, never sent twice",
       .arrange =
           [](FakeServer& s) {
             // The last argument makes the server refuse the renewal. No customer can be read
             // after that, so the run ends with the sign-in error instead of skipping customers
             // one by one, and the old file stays.
             s.set_expiring_tokens(std::chrono::seconds(600), std::chrono::seconds(120), true);
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Auth failed (HTTP 401 Unauthorized): {\"error\":\"invalid_grant\"}"},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountNamesTheOrganizationByItsIdWhenItsListingFails) {
  // "Org 1" is made from the id given with --org, in place of the name that could not be read. The
  // listing supplies nothing else here, so its failure costs a warning and not the run: the status
  // is 0 and all five rows are there.
  const std::string tree_csv =
      "Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
      "Org 1,1,Contoso,contoso.com,11,Plan 1,1,active,2025-06-11\n"
      "Org 1,2,Fabrikam,fabrikam.com,21,Plan 2,2,active,2025-06-12\n"
      "Org 1,3,Northwind,northwind.com,31,Plan 3,3,active,2025-06-13\n"
      "Org 1,4,Tailspin,tailspin.com,41,Plan 4,4,active,2025-06-14\n"
      "Org 1,5,Woodgrove,woodgrove.com,51,Plan 5,5,active,2025-06-15\n";
  const std::vector<JobsCase> cases = {
      {.name = "organization listing answers 500",
       .arrange =
           [](FakeServer& s) {
             // In this literal \n is a real line break inside the body, so the answer is spread
             // over two lines. The warning must show it as one.
             s.set_reply("/api/v1/organizations/",
                         {.status = 500, .body = "{\"Message\":\"down\nfor now\"}"});
           },
       .args = {"--org", "1", "--format", "csv", "tree"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = tree_csv,
       // The line break of the answer does not break the warning's line.
       .err_line =
           R"(  ⚠ Could not read the organization's name: HTTP 500 Internal Server Error — {"Message":"down for now"})"},
      {.name = "organization listing that is no JSON",
       .arrange = [](FakeServer& s) { s.set_reply("/api/v1/organizations/", {.body = "<html>"}); },
       .args = {"--org", "1", "--out", "tree.csv", "tree"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = tree_csv,
       .err_line =
           "  ⚠ Could not read the organization's name: Parse error: expected value at line 1 column 1"},
      {.name = "organization listing refused after its retries",
       .arrange =
           [](FakeServer& s) { s.set_reply("/api/v1/organizations/", {.status = 502, .body = "gateway"}); },
       .args = {"--org", "1", "--retries", "2", "--format", "csv", "tree"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = tree_csv,
       .err_line = "  ⚠ Could not read the organization's name: HTTP 502 Bad Gateway — gateway"},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// The run's listing limit set low (the default is 1,000,000), to reach it
// quickly; the limit itself is held in PageCollector's table.
TEST(HostileApi, EveryJobsCountStopsAListingAtTheRunsLimit) {
  // The limit is 1000 items at 100 a page: ten pages reach it, and page 11 lies beyond. The limit
  // must hold whatever total the server announces, so both rows announce one that could never be
  // reached.
  const std::vector<JobsCase> cases = {
      {.name = "endless customer listing announcing the largest total",
       .arrange =
           [](FakeServer& s) {
             // The total is 2^64 - 1, the largest unsigned 64-bit value. Adding a page to it would
             // wrap round to a small number, so the check must not depend on such a sum.
             s.set_paging(k_customers, {.mode = Paging::Mode::Endless, .total_hits = 18446744073709551615u});
           },
       .args = {"--out", "report.csv", "customers", "list"},
       .last_line = "❌ Paging stopped: page 11 lies beyond the 1000 items a listing may hold",
       .limits = {.listing_items = 1000}},
      {.name = "endless subscription listing announcing a huge total",
       .arrange =
           [](FakeServer& s) {
             // 2^63 - 1 is the largest signed 64-bit value, the other edge for arithmetic on a
             // total. The listing is that of one customer, so the run goes on and loses Northwind
             // alone.
             s.set_paging(k_subscriptions, {.mode = Paging::Mode::Endless,
                                            .total_hits = 9223372036854775807u,
                                            .only_with = "CustomerTenantId=3"});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings = {"  ⚠ Skipped customer Northwind (3): Paging stopped: page 11 lies beyond the 1000 "
                    "items a listing may hold"},
       .report = five_licenses_but(3),
       .limits = {.listing_items = 1000}},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// The API's own listing may hold an item twice: read again, it holds it at
// the same place, and the item is reported once.
TEST(HostileApi, EveryJobsCountReportsAnItemTheListingHoldsTwiceOnce) {
  // The same values that serve_five_customers() gives customer 2, so the expected row of Fabrikam
  // stays as it is.
  const auto subscription_of_fabrikam = [] {
    Subscription subscription;
    subscription.id = 21;
    subscription.name = "Plan 2";
    subscription.quantity = 2;
    subscription.status = 1;
    subscription.end_date = "2025-06-12T00:00:00Z";
    return subscription;
  };
  const std::vector<JobsCase> cases = {
      {.name = "a customer twice",
       .arrange =
           [](FakeServer& s) {
             // Another customer stands between the two entries, so comparing neighbours would not
             // find the repeat. The export lists Fabrikam once, at its first place, and counts
             // five customers.
             s.service().set_customers({{1, "Contoso", "contoso.com"},
                                        {2, "Fabrikam", "fabrikam.com"},
                                        {3, "Northwind", "northwind.com"},
                                        {2, "Fabrikam", "fabrikam.com"},
                                        {4, "Tailspin", "tailspin.com"},
                                        {5, "Woodgrove", "woodgrove.com"}});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .warnings = {"  ⚠ The customer listing holds customer 2 twice; it is reported once"},
       .report = five_licenses_but(0)},
      {.name = "a subscription twice, one three times",
       .arrange =
           [&](FakeServer& s) {
             // The listing reads 21, 22, 21, 22, 21. Subscription 21 is held three times and 22
             // twice, which gives one warning for each, in the order of their first appearance,
             // and two rows instead of five.
             Subscription other = subscription_of_fabrikam();
             other.id = 22;
             s.service().set_subscriptions(2, {subscription_of_fabrikam(), other, subscription_of_fabrikam(),
                                               other, subscription_of_fabrikam()});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 6 license(s) from 5 customer(s)",
       .warnings =
           {"  ⚠ The subscription listing of customer 2 holds subscription 21 3 times; it is reported once",
            "  ⚠ The subscription listing of customer 2 holds subscription 22 twice; it is reported once"},
       .report =
           [] {
             std::string report = five_licenses_but(0);
             const std::string fabrikam =
                 "Fabrikam,2,fabrikam.com,21,Plan 2,2,active,false,—,2025-06-12,false\n";
             // The row of 22 goes right behind that of 21, as in the listing. The report then
             // holds six licenses, the number in the last line.
             report.insert(report.find(fabrikam) + fabrikam.size(),
                           "Fabrikam,2,fabrikam.com,22,Plan 2,2,active,false,—,2025-06-12,false\n");
             return report;
           }()},
      {.name = "an organization twice",
       .arrange =
           [](FakeServer& s) {
             // Taken as two organizations, the repeat would leave the run without a clear choice
             // or read the same customers twice. Counted once, it is the single organization the
             // other tests have.
             s.service().set_organizations(
                 {{.id = 1, .name = "Partner Org"}, {.id = 1, .name = "Partner Org"}});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .warnings = {"  ⚠ The organization listing holds organization 1 twice; it is reported once"},
       .report = five_licenses_but(0)},
      {.name = "a customer twice across pages",
       .arrange =
           [](FakeServer& s) {
             std::vector<CustomerTenant> customers;
             for (std::uint64_t id = 1; id <= 150; ++id)
               customers.push_back({.id = id, .name = std::nullopt, .domain = std::nullopt});
             const CustomerTenant hundredth = customers[99];
             // The copy of customer 100 lands at index 100, the first place of page 2, while the
             // original ends page 1. A repeat must be noticed from one page to the next and not
             // just inside a page.
             customers.insert(customers.begin() + 100, hundredth);
             s.service().set_customers(customers);
           },
       .args = {"--format", "csv", "customers", "list"},
       .status = 0,
       .last_line = "  ⚠ The customer listing holds customer 100 twice; it is reported once",
       .warnings = {"  ⚠ The customer listing holds customer 100 twice; it is reported once"},
       .report = numbered_customers_csv(150)},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountReadsAShiftingListingOnceMore) {
  // A repeated item can also mean that entries moved between two page requests, and then another
  // may have been missed. The listing is read a second time to tell: if that reading is sound it
  // is used and the run succeeds, and if it has moved as well the run says so instead of reporting
  // doubtful data.
  const std::vector<JobsCase> cases = {
      {.name = "customer listing that shifts once is read again",
       .arrange =
           [](FakeServer& s) {
             // The listing moves during the first reading only. The second gives all 250
             // customers, and standard error ends as usual, without a warning.
             s.set_paging(k_customers, {.mode = Paging::Mode::Shifting, .total_hits = 250});
           },
       .args = {"--format", "csv", "customers", "list"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = numbered_customers_csv(250)},
      {.name = "customer listing that shifts twice",
       .arrange =
           [](FakeServer& s) {
             // Both readings move, so the customers cannot be told for certain. Without them there
             // is no report, and the old file stays.
             s.set_paging(k_customers,
                          {.mode = Paging::Mode::Shifting, .total_hits = 250, .shifted_passes = 2});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ The customer listing changed while it was read (customer 99 came twice); try again"},
      {.name = "subscription listing of one customer that shifts twice",
       .arrange =
           [](FakeServer& s) {
             // For one customer's subscriptions the same failure is milder: that customer is
             // skipped, the others are reported, and the error text becomes the reason in the
             // warning.
             s.set_paging(k_subscriptions, {.mode = Paging::Mode::Shifting,
                                            .total_hits = 150,
                                            .only_with = "CustomerTenantId=2",
                                            .shifted_passes = 2});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings =
           {"  ⚠ Skipped customer Fabrikam (2): The subscription listing of customer 2 changed while it "
            "was read (subscription 99 came twice); try again"},
       .report = five_licenses_but(2)},
      {.name = "customer listing read again with a customer twice at its place, after another customer",
       .arrange =
           [](FakeServer& s) {
             // The first reading is the canned answer below, with ids 1, 2, 3, 2, and the second
             // is this list, 1, 2, 4, 2. Customer 2 stands at the same two places in both, but the
             // third entry went from 3 to 4. The listing did change, so the repeat must not pass
             // as one of the API's own.
             s.service().set_customers({{1, "Contoso", "contoso.com"},
                                        {2, "Fabrikam", "fabrikam.com"},
                                        {4, "Tailspin", "tailspin.com"},
                                        {2, "Fabrikam", "fabrikam.com"}});
             s.set_reply(
                 "/api/v1/customertenants/?OrganizationId=1&Page=1&PageSize=100",
                 {.body = R"({"Items":[{"Id":1},{"Id":2},{"Id":3},{"Id":2}],"TotalHits":4})", .times = 1});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ The customer listing changed while it was read (customer 2 came twice); try again"},
      {.name = "organization listing that shifts twice",
       .arrange =
           [](FakeServer& s) {
             // Organizations come before everything else, so this failure ends the run before a
             // customer has been asked for.
             s.set_paging("/api/v1/organizations/",
                          {.mode = Paging::Mode::Shifting, .total_hits = 150, .shifted_passes = 2});
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line =
           "❌ The organization listing changed while it was read (organization 99 came twice); try again"},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// The rows of an export of one customer's numbered subscriptions, listed
// without anything but their ids.
// The export rows of numbered_dated_items(from, to) for `customer`.
std::string numbered_license_rows(const std::string& customer, std::uint64_t from, std::uint64_t to) {
  // An item with just an id and an end date gets fallbacks in the report: "(unknown)" as the
  // product, 0 seats and the status "unknown". `customer` holds three columns already joined:
  // name, id and domain.
  std::string rows;
  for (std::uint64_t id = from; id <= to; ++id)
    rows += customer + "," + std::to_string(id) + ",(unknown),0,unknown,false,—,2025-06-30,false\n";
  return rows;
}

TEST(HostileApi, EveryJobsCountReadsWholeListingsFromAServerThatCapsItsPages) {
  // Ends at the page number, so that a row can add the page and the page size it expects to have
  // been asked for.
  const std::string customer_page = std::string(k_customers) + "?OrganizationId=1&Page=";
  // `total` says whether the answers hold TotalHits, the one sign by which a page shortened by the
  // server can be told from the last page. An empty `only_with` applies the cap to every request
  // of the path.
  const auto capped = [](std::size_t cap, bool total, std::string only_with = {}) {
    return Paging{
        .mode = Paging::Mode::Capped, .cap = cap, .only_with = std::move(only_with), .hides_total = !total};
  };
  const std::string northwind_sixty =
      "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n"
      "Fabrikam,2,fabrikam.com,21,Plan 2,2,active,false,—,2025-06-12,false\n" +
      numbered_license_rows("Northwind,3,northwind.com", 1000, 1059) +
      "Tailspin,4,tailspin.com,41,Plan 4,4,active,false,—,2025-06-14,false\n"
      "Woodgrove,5,woodgrove.com,51,Plan 5,5,active,false,—,2025-06-15,false\n";
  // With a total, a short first page shows that the server caps its pages, and reading goes on at
  // that size until a page is not full. At a cap of 1 every page is full, so an empty sixth page
  // has to end five items. Under --bulk one listing replaces the five per customer, which gives 3
  // + 6 = 9 requests. Without a total, the short first page is the end: one item is read and 3 + 1
  // = 4 requests are made.
  const std::vector<JobsCase> cases = {
      {.name = "customer listing capped at 50, with TotalHits",
       .arrange =
           [&](FakeServer& s) {
             // Page 1 is asked for with 100 and brings 50. The run goes on with PageSize=50, so
             // that page 2 starts right behind what it has, and gets 50 and 20 more. Three pages,
             // the sign-in and the organizations make five requests.
             s.service().set_customers_json(numbered_items(1, 120));
             s.set_paging(k_customers, capped(50, true));
           },
       .args = {"--format", "csv", "customers", "list"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = numbered_customers_csv(120),
       .requests = 5,
       .target = customer_page + "3&PageSize=50"},
      {.name = "customer listing capped at 50, without TotalHits: the short page ends it",
       .arrange =
           [&](FakeServer& s) {
             // The first page brings 50 of the 120 customers, and nothing in the answer says that
             // there are more. The row pins what follows from that: 50 customers, three requests
             // and status 0.
             s.service().set_customers_json(numbered_items(1, 120));
             s.set_paging(k_customers, capped(50, false));
           },
       .args = {"--format", "csv", "customers", "list"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = numbered_customers_csv(50),
       .requests = 3},
      {.name = "customer listing capped at 1, with TotalHits",
       .arrange = [&](FakeServer& s) { s.set_paging(k_customers, capped(1, true)); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .report = five_licenses_but(0),
       // Sign-in, organizations, six pages of customers (the last one
       // empty), five subscription listings.
       .requests = 13,
       .target = customer_page + "5&PageSize=1"},
      {.name = "customer listing capped at 1, without TotalHits",
       .arrange = [&](FakeServer& s) { s.set_paging(k_customers, capped(1, false)); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 1 license(s) from 1 customer(s)",
       .report = std::string(k_licenses_header) +
                 "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n",
       .requests = 4},
      {.name = "one subscription listing capped at 50, with TotalHits",
       .arrange =
           [&](FakeServer& s) {
             // Sixty subscriptions come as 50 and 10, one page more than usual, which makes nine
             // requests. With one license from each of the other four customers the total is 64.
             s.service().set_subscriptions_json(3, numbered_dated_items(1000, 1059));
             s.set_paging(k_subscriptions, capped(50, true, "CustomerTenantId=3"));
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 64 license(s) from 5 customer(s)",
       .report = std::string(k_licenses_header) + northwind_sixty,
       .requests = 9,
       .target = std::string(k_subscriptions) + "?OrganizationId=1&Page=2&PageSize=50&CustomerTenantId=3"},
      {.name = "one subscription listing capped at 50, without TotalHits",
       .arrange =
           [&](FakeServer& s) {
             // The same sixty without a total stop after 50, so the export holds 54 licenses and
             // one request fewer is made.
             s.service().set_subscriptions_json(3, numbered_dated_items(1000, 1059));
             s.set_paging(k_subscriptions, capped(50, false, "CustomerTenantId=3"));
           },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 54 license(s) from 5 customer(s)",
       .report = std::string(k_licenses_header) +
                 "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n"
                 "Fabrikam,2,fabrikam.com,21,Plan 2,2,active,false,—,2025-06-12,false\n" +
                 numbered_license_rows("Northwind,3,northwind.com", 1000, 1049) +
                 "Tailspin,4,tailspin.com,41,Plan 4,4,active,false,—,2025-06-14,false\n"
                 "Woodgrove,5,woodgrove.com,51,Plan 5,5,active,false,—,2025-06-15,false\n",
       .requests = 8},
      {.name = "the organization's subscription listing capped at 1, with TotalHits",
       .arrange = [&](FakeServer& s) { s.set_paging(k_subscriptions, capped(1, true)); },
       .args = {"--bulk", "--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 5 license(s) from 5 customer(s)",
       .report = five_licenses_but(0),
       .requests = 9,
       .target = std::string(k_subscriptions) + "?OrganizationId=1&Page=6&PageSize=1"},
      {.name = "the organization's subscription listing capped at 1, without TotalHits",
       .arrange = [&](FakeServer& s) { s.set_paging(k_subscriptions, capped(1, false)); },
       .args = {"--bulk", "--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 1 license(s) from 5 customer(s)",
       .report = std::string(k_licenses_header) +
                 "Contoso,1,contoso.com,11,Plan 1,1,active,false,—,2025-06-11,false\n",
       .requests = 4},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountReadsAListingWhoseTotalChangesOnceMore) {
  // An item taken away after the first page moves the later ones up by one, so the next page
  // begins one item too late and misses one. No id comes twice, and the changed total is the only
  // sign of it. `members` adds JSON members to the generated items, for reports that need more
  // than an id.
  const auto removing = [](std::uint64_t total, std::size_t passes, std::string only_with = {},
                           std::string members = {}) {
    return Paging{.mode = Paging::Mode::Shifting,
                  .total_hits = total,
                  .only_with = std::move(only_with),
                  .shifted_passes = passes,
                  .removes = true,
                  .members = std::move(members)};
  };
  // The expected lists start at 2, because item 1 is the one that goes. The second reading sees
  // the shorter listing whole: 149 organizations or 249 customers.
  std::string organizations_csv = "ID,Name\n";
  for (std::uint64_t id = 2; id <= 150; ++id) organizations_csv += std::to_string(id) + ",\n";
  std::string customers_csv = "ID,Name,Domain\n";
  for (std::uint64_t id = 2; id <= 250; ++id) customers_csv += std::to_string(id) + ",,\n";
  // In the rows that lose an item in both readings, the error names the totals of the second. The
  // first took the listing from 250 to 249, and the second began at 249 and fell to 248. The rows
  // with 150 items end at 149 and 148 in the same way.
  const std::vector<JobsCase> cases = {
      {.name = "customer listing that loses an item after its first page is read again",
       .arrange = [&](FakeServer& s) { s.set_paging(k_customers, removing(250, 1)); },
       .args = {"--format", "csv", "customers", "list"},
       .status = 0,
       .last_line = "  Fetching customers...",
       .report = customers_csv},
      {.name = "customer listing that loses an item in both readings",
       .arrange = [&](FakeServer& s) { s.set_paging(k_customers, removing(250, 2)); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line =
           "❌ The customer listing changed while it was read (its total went from 249 to 248); try again"},
      {.name = "organization listing that loses an item after its first page is read again",
       .arrange = [&](FakeServer& s) { s.set_paging("/api/v1/organizations/", removing(150, 1)); },
       .args = {"--format", "csv", "organizations", "list"},
       .status = 0,
       .last_line = "  Fetching organizations...",
       .report = organizations_csv},
      {.name = "organization listing that loses an item in both readings",
       .arrange = [&](FakeServer& s) { s.set_paging("/api/v1/organizations/", removing(150, 2)); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ The organization listing changed while it was read (its total went from 149 to 148); "
                    "try again"},
      {.name = "one customer's subscription listing that loses an item in both readings",
       .arrange =
           [&](FakeServer& s) { s.set_paging(k_subscriptions, removing(150, 2, "CustomerTenantId=2")); },
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 customer(s) could not be read",
       .warnings =
           {"  ⚠ Skipped customer Fabrikam (2): The subscription listing of customer 2 changed while it "
            "was read (its total went from 149 to 148); try again"},
       .report = five_licenses_but(2)},
      {.name = "the organization's subscription listing that loses an item is read again",
       .arrange =
           [&](FakeServer& s) {
             // Under --bulk the customer is found through each item's CustomerTenant, so the
             // generated items all name customer 2. The remaining ids 2 to 250 give 249 licenses,
             // all of them Fabrikam's, though five customers were listed.
             s.set_paging(
                 k_subscriptions,
                 removing(250, 1, {}, R"("CustomerTenant":{"Id":2},"EndDate":"2025-06-30T00:00:00Z")"));
           },
       .args = {"--bulk", "--out", "licenses.csv", "export", "licenses"},
       .status = 0,
       .last_line = "  Collected 249 license(s) from 5 customer(s)",
       .report = std::string(k_licenses_header) + numbered_license_rows("Fabrikam,2,fabrikam.com", 2, 250)},
      {.name = "the organization's subscription listing that loses an item in both readings",
       .arrange =
           [&](FakeServer& s) {
             // The organization's listing stands for all customers at once, so a second change
             // cannot be laid to one of them: the run fails as a whole and keeps the old file.
             s.set_paging(
                 k_subscriptions,
                 removing(250, 2, {}, R"("CustomerTenant":{"Id":2},"EndDate":"2025-06-30T00:00:00Z")"));
           },
       .args = {"--bulk", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ The organization's subscription listing changed while it was read (its total went "
                    "from 249 to 248); try again"},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// Serves `count` organizations: "Org 1" holds the five customers of
// serve_five_customers(), each later "Org n" one customer of its own, "Cust
// n" (id 100 n), with one subscription (id 100 n + 1).
void serve_organizations(FakeServer& server, std::uint64_t count) {
  // Needs serve_five_customers() to have run first, since the customers of the first organization
  // come from there. Both check functions call it before a row's arrangement.
  auto& service = server.service();
  std::vector<Organization> organizations;
  for (std::uint64_t id = 1; id <= count; ++id) {
    organizations.push_back({.id = id, .name = "Org " + std::to_string(id)});
    if (id == 1) continue;
    // Multiples of 100 keep clear of customers 1 to 5 and their subscriptions. Organization 2 gets
    // customer 200 with subscription 201.
    const std::uint64_t customer = 100 * id;
    service.set_organization_customers(id, {{customer, "Cust " + std::to_string(id), std::nullopt}});
    Subscription subscription;
    subscription.id = customer + 1;
    subscription.name = "Plan " + std::to_string(customer);
    subscription.quantity = 1;
    subscription.status = 1;
    // Exactly 30 days after the pinned 2025-06-01, the last day that the tree still marks as
    // expiring within 30 days.
    subscription.end_date = "2025-07-01T00:00:00Z";
    service.set_subscriptions(customer, {subscription});
  }
  // Replaces the single "Partner Org", so the first organization is called "Org 1" in the reports.
  service.set_organizations(organizations);
}

// The first request made for an organization under --org all. A failure here concerns the
// organization as a whole and not one of its customers.
std::string customers_of_organization(std::uint64_t organization) {
  return std::string(k_customers) + "?OrganizationId=" + std::to_string(organization) +
         "&Page=1&PageSize=100";
}

// Without a CustomerTenantId this is the request that --bulk makes, one listing for the whole
// organization. It is a different target from that of subscriptions_of().
std::string organization_listing(std::uint64_t organization) {
  return std::string(k_subscriptions) + "?OrganizationId=" + std::to_string(organization) +
         "&Page=1&PageSize=100";
}

constexpr auto k_every_licenses_header =
    "OrganizationID,Organization,Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,"
    "AutoRenew\n";

// The export under --org all of serve_organizations(), without the
// organizations in `missing`.
std::string every_organization_licenses(std::uint64_t count, std::vector<std::uint64_t> missing = {}) {
  std::string report = k_every_licenses_header;
  const auto left_out = [&](std::uint64_t id) {
    return std::find(missing.begin(), missing.end(), id) != missing.end();
  };
  if (!left_out(1)) {
    // Cuts off the header by its length and keeps the five rows. Each then gets "1,Org 1," in
    // front, the two columns that --org all adds.
    const std::string five = five_licenses_but(0).substr(std::string(k_licenses_header).size());
    std::istringstream lines(five);
    for (std::string line; std::getline(lines, line);) report += "1,Org 1," + line + "\n";
  }
  for (std::uint64_t id = 2; id <= count; ++id) {
    if (left_out(id)) continue;
    // The ids are made by joining text, as in serve_organizations(): for organization 2, "2" and
    // "00" give customer 200, and "2" and "01" give subscription 201. The two commas in between
    // leave the domain empty.
    const std::string n = std::to_string(id);
    report += n + ",Org " + n + ",Cust " + n + "," + n + "00,," + n + "01,Plan " + n +
              "00,1,active,false,—,2025-07-01,false\n";
  }
  return report;
}

TEST(HostileApi, EveryJobsCountCountsUnansweredOrganizationsInARow) {
  const std::vector<std::string> jobs = {"1", "8", "auto"};
  // A silence is waited out; a hang-up, unanswered as well, ends at once.
  const auto stopped = [](const std::string& error) { return "❌ Cloud-iQ stopped answering: " + error; };
  const auto skipped = [](std::uint64_t id, const std::string& error) {
    return "  ⚠ Skipped organization Org " + std::to_string(id) + " (" + std::to_string(id) + "): " + error;
  };
  // Builds an arrangement for six organizations in which the given ones hang up on their customer
  // listing. The list is captured by value, because the arrangement runs after this call has
  // returned.
  const auto hanging_up = [](std::vector<std::uint64_t> organizations) {
    return [organizations](FakeServer& s) {
      serve_organizations(s, 6);
      for (const std::uint64_t id : organizations) s.set_reply(customers_of_organization(id), k_hang_up);
    };
  };
  // The rule of three unanswered customers holds for organizations too. Organizations 2 and 3
  // alone leave the run going, since 4 answers and starts the count again; the report then lacks
  // just those two. With 4 unanswered as well, the run ends there without a report.
  const std::vector<JobsCase> cases = {
      {.name = "silent once the organizations are listed",
       .arrange =
           [](FakeServer& s) {
             // Once the organizations are listed nothing answers. The customer listings of the
             // first three are waited out and the run stops, at five requests for every jobs
             // count: no later organization has been asked for ahead of time.
             serve_organizations(s, 6);
             s.die_after("/api/v1/organizations/", 1, k_silence);
           },
       .args = {"--org", "all", "--out", "licenses.csv", "export", "licenses"},
       .last_line = stopped(k_timed_out),
       .warnings = {skipped(1, k_timed_out), skipped(2, k_timed_out)},
       .timeout = k_short_wait,
       .jobs = jobs,
       .requests = 5},
      {.name = "hangs up once the organizations are listed, the tree under --bulk",
       .arrange =
           [](FakeServer& s) {
             // Under --bulk the stop falls at the same place, since the customer listing of an
             // organization fails first.
             serve_organizations(s, 6);
             s.die_after("/api/v1/organizations/", 1, k_hang_up);
           },
       .args = {"--org", "all", "--bulk", "--out", "tree.txt", "tree"},
       .last_line = stopped(k_hung_up),
       .warnings = {skipped(1, k_hung_up), skipped(2, k_hung_up)},
       .jobs = jobs},
      {.name = "the customer listings of three organizations after the first",
       .arrange = hanging_up({2, 3, 4}),
       .args = {"--org", "all", "--out", "licenses.csv", "export", "licenses"},
       .last_line = stopped(k_hung_up),
       .warnings = {skipped(2, k_hung_up), skipped(3, k_hung_up)},
       .jobs = jobs},
      {.name = "two organizations unanswered, then an answer",
       .arrange = hanging_up({2, 3}),
       .args = {"--org", "all", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 2 organization(s) could not be read",
       .warnings = {skipped(2, k_hung_up), skipped(3, k_hung_up)},
       .report = every_organization_licenses(6, {2, 3}),
       .jobs = jobs},
      {.name = "two customers unanswered, then an organization",
       .arrange =
           [](FakeServer& s) {
             // The count runs on across an organization's end: the last two customers of Org 1 and
             // the customer listing of Org 2 are three in a row. Counted apart, neither would
             // reach the limit.
             serve_organizations(s, 6);
             s.set_reply(subscriptions_of(4), k_hang_up);
             s.set_reply(subscriptions_of(5), k_hang_up);
             s.set_reply(customers_of_organization(2), k_hang_up);
           },
       .args = {"--org", "all", "--out", "licenses.csv", "export", "licenses"},
       .last_line = stopped(k_hung_up),
       .warnings = {std::string("  ⚠ Skipped customer Tailspin (4): ") + k_hung_up,
                    std::string("  ⚠ Skipped customer Woodgrove (5): ") + k_hung_up},
       .jobs = jobs},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountCountsOrphansOfEveryOrganization) {
  const std::vector<std::string> jobs = {"1", "8", "auto"};
  // Org 1's listing names a customer no organization lists, besides its
  // own five.
  const auto orphan_in_first = [](FakeServer& s) {
    serve_organizations(s, 3);
    std::string items;
    for (std::uint64_t customer = 1; customer <= 5; ++customer) {
      const std::string n = std::to_string(customer);
      // Builds the item that serve_five_customers() would give: for customer 3 the id 31, "Plan
      // 3", 3 seats and the end date 2025-06-13. The closing comma is right every time, because
      // the orphan follows the last of them.
      items += R"({"Id":)" + n + "1," + R"("Name":"Plan )" + n + R"(","Quantity":)" + n +
               R"(,"Status":1,"EndDate":"2025-06-1)" + n + R"(T00:00:00Z","CustomerTenant":{"Id":)" + n +
               "}},";
    }
    // Subscription 901 names customer 99, whom no organization lists. TotalHits counts it, so the
    // listing itself is complete and the orphan is the one thing wrong with it.
    s.set_reply(
        organization_listing(1),
        {.body = R"({"Items":[)" + items + R"({"Id":901,"CustomerTenant":{"Id":99}}],"TotalHits":6})"});
  };
  const std::string orphan_warning =
      "  ⚠ 1 subscription(s) of the organization listing belong to no listed customer";
  // An orphan means that a subscription was seen but could not be placed, so the run must fail
  // even when every listed customer is in the report. The warning appears for an organization as
  // it is read, while the last line gives the sum for the whole run.
  const std::vector<JobsCase> cases = {
      {.name = "an orphan in the first of three organizations",
       .arrange = orphan_in_first,
       .args = {"--org", "all", "--bulk", "--out", "licenses.csv", "export", "licenses"},
       .last_line =
           "❌ Incomplete report: 1 subscription(s) of the organization listing belong to no listed customer",
       .report = every_organization_licenses(3),
       .err_line = orphan_warning,
       .jobs = jobs},
      {.name = "an orphan in every organization",
       .arrange =
           [](FakeServer& s) {
             // The stray item names no customer at all and shows up in the listing of each
             // organization. Three warnings of one orphan each add up to the 3 in the last line.
             serve_organizations(s, 3);
             s.service().set_organization_only_subscriptions_json({R"({"Id":777,"Name":"Stray"})"});
           },
       .args = {"--org", "all", "--bulk", "--out", "licenses.csv", "export", "licenses"},
       .last_line =
           "❌ Incomplete report: 3 subscription(s) of the organization listing belong to no listed customer",
       .report = every_organization_licenses(3),
       .err_line = orphan_warning,
       .jobs = jobs},
      {.name = "an orphan in the first organization, the last one skipped",
       .arrange =
           [&](FakeServer& s) {
             // Both kinds of loss happen in one run. The last line must name them side by side, so
             // that the skipped organization does not hide the orphan counted before it.
             orphan_in_first(s);
             s.set_reply(customers_of_organization(3), {.status = 500, .body = "down"});
           },
       .args = {"--org", "all", "--bulk", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 organization(s) could not be read; 1 subscription(s) of the "
                    "organization listing belong to no listed customer",
       .warnings = {"  ⚠ Skipped organization Org 3 (3): HTTP 500 Internal Server Error — down"},
       .report = every_organization_licenses(3, {3}),
       .err_line = orphan_warning,
       .jobs = jobs},
      {.name = "an orphan in the first organization, the second one's listing failing",
       .arrange =
           [&](FakeServer& s) {
             // Here the failure comes between the orphan and a good organization, and it is the
             // subscription listing that fails and not the customers. The count from Org 1 must
             // survive it, and Org 3 must still be exported.
             orphan_in_first(s);
             s.set_reply(organization_listing(2), {.status = 500, .body = "down"});
           },
       .args = {"--org", "all", "--bulk", "--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ Incomplete report: 1 organization(s) could not be read; 1 subscription(s) of the "
                    "organization listing belong to no listed customer",
       .warnings = {"  ⚠ Skipped organization Org 2 (2): HTTP 500 Internal Server Error — down"},
       .report = every_organization_licenses(3, {2}),
       .err_line = orphan_warning,
       .jobs = jobs},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

TEST(HostileApi, EveryJobsCountSkipsAnOrganizationOfTheTreeWhoseListingFails) {
  const std::vector<std::string> jobs = {"1", "8", "auto"};
  // Makes the arrangement for one failing target among three organizations. Org 2 is the one hit
  // in every row, so that good ones stand before and after it.
  const auto failing = [](std::string target) {
    return [target](FakeServer& s) {
      serve_organizations(s, 3);
      s.set_reply(target, {.status = 500, .body = "down"});
    };
  };
  const std::string tree_csv =
      "OrganizationID,Organization,CustomerId,CustomerName,Domain,SubscriptionId,Product,Seats,Status,Ends\n"
      "1,Org 1,1,Contoso,contoso.com,11,Plan 1,1,active,2025-06-11\n"
      "1,Org 1,2,Fabrikam,fabrikam.com,21,Plan 2,2,active,2025-06-12\n"
      "1,Org 1,3,Northwind,northwind.com,31,Plan 3,3,active,2025-06-13\n"
      "1,Org 1,4,Tailspin,tailspin.com,41,Plan 4,4,active,2025-06-14\n"
      "1,Org 1,5,Woodgrove,woodgrove.com,51,Plan 5,5,active,2025-06-15\n"
      "3,Org 3,300,Cust 3,,301,Plan 300,1,active,2025-07-01\n";
  // Org 2 leaves nothing behind, not even a heading. The closing sum covers what was read: 15
  // seats of Org 1 and 1 of Org 3 make 16.
  const std::string tree_table = R"(
  Organization: Org 1 (1)
  ├── Contoso — contoso.com
  │     └── Plan 1                                        1 seat        active    2025-06-11 ⚠
  ├── Fabrikam — fabrikam.com
  │     └── Plan 2                                        2 seats       active    2025-06-12 ⚠
  ├── Northwind — northwind.com
  │     └── Plan 3                                        3 seats       active    2025-06-13 ⚠
  ├── Tailspin — tailspin.com
  │     └── Plan 4                                        4 seats       active    2025-06-14 ⚠
  └── Woodgrove — woodgrove.com
        └── Plan 5                                        5 seats       active    2025-06-15 ⚠

  ────────────────────────────────────────────────────
  5 customers · 5 subscriptions · 15 total seats
  ⚠ 5 subscription(s) expiring within 30 days

  Organization: Org 3 (3)
  └── Cust 3 — 
        └── Plan 300                                      1 seat        active    2025-07-01 ⚠

  ────────────────────────────────────────────────────
  1 customers · 1 subscriptions · 1 total seats
  ⚠ 1 subscription(s) expiring within 30 days

  ────────────────────────────────────────────────────
  All organizations: 6 customers · 6 subscriptions · 16 total seats
  ⚠ 6 subscription(s) expiring within 30 days
)";
  const std::string skipped = "  ⚠ Skipped organization Org 2 (2): HTTP 500 Internal Server Error — down";
  const std::string incomplete = "❌ Incomplete report: 1 organization(s) could not be read";
  // Whether an organization can be skipped depends on what has been written of it. Under --bulk,
  // and in CSV, nothing of Org 2 is out when its only source fails, so it is left out and the run
  // goes on. In the table read customer by customer, the customer's line is written before the
  // listing is asked for. That cannot be taken back, so the run ends there and keeps the old file.
  const std::vector<JobsCase> cases = {
      {.name = "table under --bulk",
       .arrange = failing(organization_listing(2)),
       .args = {"--org", "all", "--bulk", "--out", "tree.txt", "tree"},
       .last_line = incomplete,
       .warnings = {skipped},
       .report = tree_table,
       .jobs = jobs},
      {.name = "CSV under --bulk",
       .arrange = failing(organization_listing(2)),
       .args = {"--org", "all", "--bulk", "--format", "csv", "--out", "tree.csv", "tree"},
       .last_line = incomplete,
       .warnings = {skipped},
       .report = tree_csv,
       .jobs = jobs},
      {.name = "CSV of every customer's listing, the one customer of Org 2 failing",
       .arrange = failing(std::string(k_subscriptions) +
                          "?OrganizationId=2&Page=1&PageSize=100&CustomerTenantId=200"),
       .args = {"--org", "all", "--format", "csv", "--out", "tree.csv", "tree"},
       .last_line = incomplete,
       .warnings = {"  ⚠ Skipped customer Cust 2 (200): HTTP 500 Internal Server Error — down",
                    "  ⚠ Skipped organization Org 2 (2): No customer could be read; the last error: HTTP 500 "
                    "Internal Server Error — down"},
       .report = tree_csv,
       .jobs = jobs},
      {.name = "table of every customer's listing, the one customer of Org 2 failing after its line",
       .arrange = failing(std::string(k_subscriptions) +
                          "?OrganizationId=2&Page=1&PageSize=100&CustomerTenantId=200"),
       .args = {"--org", "all", "--out", "tree.txt", "tree"},
       .last_line = "❌ Organization Org 2 (2): No customer could be read; the last error: HTTP 500 Internal "
                    "Server Error — down",
       .warnings = {"  ⚠ Skipped customer Cust 2 (200): HTTP 500 Internal Server Error — down"},
       .jobs = jobs},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

// Runs the program in a child process whose descriptor limit is `limit`,
// with every descriptor the limit leaves taken first when `exhausted`.
// Returns the exit status, the last line of standard error and the soft
// limit after the run, joined by "|".
std::string run_with_descriptor_limit(rlimit limit, bool exhausted, std::vector<std::string> args) {
  // Made and removed here: the child ends with _exit, past every destructor.
  const testing::TempDir dir;
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  // The limit belongs to the process, and a lowered hard limit cannot be raised again by an
  // ordinary user. In a child it leaves the other tests of this binary alone.
  const pid_t child = fork();
  if (child == 0) {
    // The child needs the writing end only.
    close(channel[0]);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> taken;
    // Opens descriptors until the limit refuses one, which leaves the run without any to spare.
    // When `exhausted` is false the condition fails at once and nothing is opened.
    for (int fd; exhausted && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const auto result = testing::run_tarvik(
        Invocation{.args = std::move(args), .env = hostile_credentials(), .cwd = dir.path()});
    for (const int fd : taken) close(fd);
    rlimit after{};
    // Read after the run, to show whether the program raised its soft limit and by how much.
    getrlimit(RLIMIT_NOFILE, &after);
    const std::string report =
        std::to_string(result.status) + "|" + last_line(result.err) + "|" + std::to_string(after.rlim_cur);
    // The result goes through the pipe, since an exit status alone has no room for the text.
    [[maybe_unused]] const auto written = write(channel[1], report.data(), report.size());
    _exit(0);
  }
  // The parent must close its own writing end. While that stays open the pipe never reports its
  // end, and the loop below would wait for ever.
  close(channel[1]);
  std::string report;
  char buffer[512];
  // A read can return a part of the text, so it is repeated until 0 marks the end, which comes
  // once the child has gone.
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(got));
  close(channel[0]);
  int status = 0;
  // Collects the ended child, so that it does not stay behind as a zombie.
  waitpid(child, &status, 0);
  return report;
}

TEST(HostileApi, DescriptorLimits) {
  // The hard limit is too low for 8 requests in flight: said at once.
  EXPECT_EQ(run_with_descriptor_limit({12, 12}, false, {"--jobs", "8", "customers", "list"}),
            "1|❌ Too few file descriptors for --jobs 8 (limit 12)|12");
  // The soft limit is raised as far as needed: the run goes on, to an
  // address where nothing listens (libcurl words that failure).
  const std::string raised =
      run_with_descriptor_limit({12, 4096}, false, {"--jobs", "32", "customers", "list"});
  // 104 as the limit after the run shows that the soft limit went up from 12, but no further than
  // needed, with 4096 allowed. The part in between is libcurl's and is not compared.
  EXPECT_TRUE(raised.starts_with("1|❌ Network error: ") && raised.ends_with("|104")) << raised;
  // Every descriptor taken: the sign-in cannot open a connection, and says
  // so instead of blaming the API.
  EXPECT_EQ(run_with_descriptor_limit({12, 12}, true, {"--jobs", "1", "customers", "list"}),
            "1|❌ Cannot open a connection: Too many open files|12");
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// Credentials and a token whose characters every encoding changes.
constexpr auto k_escaped_token = "t0k3n+/~~~";
Environment escaped_credentials() {
  return {{"CRAYON_CLIENT_ID", "client-id"},
          {"CRAYON_CLIENT_SECRET", "S3cr3t+Key/9"},
          {"CRAYON_USERNAME", "admin@example.com"},
          {"CRAYON_PASSWORD", "P\xC3\xA4ssw0rd\"<&>"}};
}

// An API that quotes a secret back spelt with escapes: every output that
// shows the quoted text (the ❌ line, the retry and skip lines, the tree's
// report file) shows "[redacted]" in place of the whole spelling.
TEST(HostileApi, SecretsAreRedactedHoweverTheyAreSpelt) {
  // The list mixes JSON escapes, percent encoding, HTML references and Base64, in upper and lower
  // case, with and without padding, and with some characters left unescaped. A service is free to
  // escape more or less than it must, so a match against one fixed encoding of a secret would miss
  // many of these.
  const std::vector<std::string> spellings = {
      // The client secret S3cr3t+Key/9.
      R"(S3cr3t\u002BKey/9)",
      R"(S3cr3t\u002bKey\/9)",
      R"(S3cr3t+Key\/9)",
      "S3cr3t%2bKey%2f9",
      "S3cr3t%2BKey%2F9",
      "S3cr3t&#43;Key&#x2F;9",
      "S3cr3t&#x2b;Key&#47;9",
      "UzNjcjN0K0tleS85",
      // The password Pässw0rd"<&>.
      R"(P\u00E4ssw0rd\u0022\u003C\u0026\u003E)",
      R"(P\u00e4ssw0rd\"<&>)",
      "P\xC3\xA4ssw0rd\\\"<&>",
      "P%c3%a4ssw0rd%22%3c%26%3e",
      "P%C3%A4ssw0rd%22<&>",
      "P\xC3\xA4ssw0rd&quot;&lt;&amp;&gt;",
      "P&#228;ssw0rd&#34;&#60;&#38;&#62;",
      "P&#xE4;ssw0rd&quot;<&amp;>",
      "UMOkc3N3MHJkIjwmPg==",
      "UMOkc3N3MHJkIjwmPg",
      // The token, and the client id with the secret as the Basic header holds them.
      R"(t0k3n+\/~~~)",
      "t0k3n%2B%2F%7E%7E%7E",
      "dDBrM24rL35+fg==",
      "dDBrM24rL35-fg",
      R"(dDBrM24rL35+fg\u003D\u003D)",
      "Y2xpZW50LWlkOlMzY3IzdCtLZXkvOQ",
      "Y2xpZW50LWlkOlMzY3IzdCtLZXkvOQ&#61;&#61;",
  };
  // The words on both sides must survive. A match that is too short would leave a piece of the
  // spelling next to "[redacted]", and one that is too long would eat into the text around it.
  const std::string quoted = "HTTP 503 Service Unavailable — before [redacted] after";
  for (const std::string& spelling : spellings) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(spelling + " --jobs " + jobs);
      // Retry-After 0 lets the retry below follow at once; these runs have no sleep hook, so a
      // longer wait would be a real one.
      const Reply reply{
          .status = 503, .body = "before " + spelling + " after", .headers = {{"Retry-After", "0"}}};
      // Sets up the two customers and starts the program. The spelling itself is given as a
      // secret, so the harness fails the test if it shows up anywhere in either output, not just
      // in the lines compared below.
      const auto run = [&](FakeServer& server, std::vector<std::string> args, const testing::TempDir& dir) {
        server.service().set_token(k_escaped_token);
        server.service().set_organizations({{.id = 1, .name = "Partner Org"}});
        server.service().set_customers({{1, "Contoso", "contoso.com"}, {2, "Fabrikam", "fabrikam.com"}});
        args.insert(args.begin(), {"--jobs", jobs});
        return testing::run_tarvik(Invocation{.args = args,
                                              .env = escaped_credentials(),
                                              .cwd = dir.path(),
                                              .api_base = server.base_url(),
                                              .secrets = {spelling, k_escaped_token}});
      };

      FakeServer listing;
      // The failing customer listing ends the run, which puts the quoted text into the ❌ line.
      listing.set_reply(k_customers, reply);
      testing::TempDir dir;
      const auto failed = run(listing, {"--retries", "0", "customers", "list"}, dir);
      EXPECT_EQ(last_line(failed.err), "❌ " + quoted);

      FakeServer tree;
      // One failing subscription listing leaves the run going and sends the same text to three
      // more places: the retry line, the skip warning and the report file. Each is built on its
      // own path, so each is checked.
      tree.set_reply(subscriptions_of(2), reply);
      const auto skipped = run(tree, {"--retries", "1", "--out", "tree.txt", "tree"}, dir);
      EXPECT_NE(skipped.err.find("  ↻ Retrying customer Fabrikam (2) in 0s (1/1): " + quoted + "\n"),
                std::string::npos)
          << skipped.err;
      EXPECT_EQ(skipped_warnings(skipped.err),
                std::vector<std::string>{"  ⚠ Skipped customer Fabrikam (2): " + quoted});
      EXPECT_NE(dir.read("tree.txt").find("      (error: " + quoted + ")\n"), std::string::npos)
          << dir.read("tree.txt");
    }
  }
}

// An API that quotes a secret encoded as part of a larger text: Base64 of
// an "Authorization: Bearer" header or of the sign-in's form body, where
// the secret can take any of the three places in a group of three bytes,
// or hex of it. The characters that hold bits of the secret alone are
// redacted; the few beside them also hold the text around it and give
// back no more than a few bits.
TEST(HostileApi, SecretsEncodedInsideLargerTextsAreRedacted) {
  // `body` is what the API quotes and `shown` what may be left of it. Base64 turns three bytes
  // into four characters of six bits. "Bearer " has seven bytes, so the tenth character holds the
  // last two bits of the blank and the first four of the token. It is shared and stays, which
  // leaves "QmVhcmVyIH" in front of the replacement. "auth: " has six bytes and ends on a
  // boundary, so nothing is shared there.
  const struct Encoded {
    std::string body;
    std::string shown;
  } cases[] = {
      {"YXV0aDogdDBrM24rL35+fg==", "YXV0aDog[redacted]"},      // "auth: " and the token
      {"QmVhcmVyIHQwazNuKy9+fn4=", "QmVhcmVyIH[redacted]4="},  // "Bearer " and the token
      {"QmVhcmVyIHQwazNuKy9-fn4=", "QmVhcmVyIH[redacted]4="},  // the same, URL alphabet
      {"QmVhcmVyOiB0MGszbisvfn5+", "QmVhcmVyOiB[redacted]"},   // "Bearer: " and the token
      {"74306b336e2b2f7e7e7e", "[redacted]"},                  // the token in hex
      {"74306B336E2B2F7E7E7E", "[redacted]"},                  // in upper-case hex
      {"id 5333637233742b4b65792f39.", "id [redacted]."},      // the client secret in hex
      {"Z3JhbnRfdHlwZT1wYXNzd29yZCZ1c2VybmFtZT1hZG1pbiU0MGV4YW1wbGUuY29tJnBhc3N3b3JkPVAlQzMlQTRzc3cwcmQl"
       "MjIlM0MlMjYlM0Umc2NvcGU9Q3VzdG9tZXJBcGk=",
       "Z3JhbnRfdHlwZT1wYXNzd29yZCZ1c2VybmFtZT1hZG1pbiU0MGV4YW1wbGUuY29tJnBhc3N3b3JkPV[redacted]Umc2NvcGU9"
       "Q3VzdG9tZXJBcGk="},  // the sign-in's form body
  };
  for (const auto& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(c.body + " --jobs " + jobs);
      FakeServer server;
      server.service().set_token(k_escaped_token);
      server.service().set_organizations({{.id = 1, .name = "Partner Org"}});
      server.set_reply(k_customers, Reply{.status = 503, .body = "before " + c.body + " after"});
      const auto result =
          testing::run_tarvik(Invocation{.args = {"--jobs", jobs, "--retries", "0", "customers", "list"},
                                         .env = escaped_credentials(),
                                         .api_base = server.base_url(),
                                         .secrets = {k_escaped_token}});
      // The whole line is compared, so the test fails both when too much of the secret stays and
      // when the redaction takes more of the surrounding text than it should.
      EXPECT_EQ(last_line(result.err), "❌ HTTP 503 Service Unavailable — before " + c.shown + " after");
    }
  }
}

// A renewal that fails quotes an answer that may hold the token it was to
// replace, spelt in any of the ways above: none of them reaches the ❌ line.
TEST(HostileApi, EveryJobsCountRedactsTheHeldTokenFromAFailedRenewal) {
  const std::vector<std::string> token_spellings = {
      R"(t0k3n+\/~~~)", "t0k3n%2B%2F%7E%7E%7E",          "dDBrM24rL35+fg==",
      "dDBrM24rL35-fg", R"(dDBrM24rL35+fg\u003D\u003D)",
  };
  // All spellings go into one answer, so a single run shows that each is found and that replacing
  // one does not keep the next from matching.
  std::string quoted;
  for (const std::string& spelling : token_spellings) quoted += " " + spelling;
  const std::string redacted = repeated(" [redacted]", token_spellings.size());
  // The first sign-in succeeds and hands out the token, which then expires during the run; the
  // given reply answers the renewal. By that time the program holds the old token, and that is the
  // text the answer quotes.
  const auto renewal_answers = [](Reply reply) {
    return [reply](FakeServer& s) {
      s.service().set_token(k_escaped_token);
      s.set_expiring_tokens(std::chrono::seconds(600), std::chrono::seconds(120));
      s.set_renewal_reply(reply);
    };
  };
  // The spellings are also searched for in the complete output, together with the token as it was
  // handed out.
  std::vector<std::string> secrets = token_spellings;
  secrets.emplace_back(k_escaped_token);
  // The rows take the three ways a renewal can fail: an error status, an answer without a token
  // and an answer of the wrong type. In the last the column still counts the text as received: 14
  // characters up to the colon and 13 for the quoted value, with its backslash, make 27, although
  // the message shows the value replaced.
  const std::vector<JobsCase> cases = {
      {.name = "500 quoting the token",
       .arrange =
           renewal_answers({.status = 500, .body = R"({"Message":"token service down)" + quoted + "\"}"}),
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = R"(❌ Auth failed (HTTP 500 Internal Server Error): {"Message":"token service down)" +
                    redacted + "\"}",
       .secrets = secrets},
      {.name = "no token, the token quoted as the error",
       .arrange = renewal_answers({.body = R"({"error":"revoked)" + quoted + "\"}"}),
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line = "❌ No token received: revoked" + redacted,
       .secrets = secrets},
      {.name = "unreadable answer, the token quoted as a value",
       .arrange = renewal_answers({.body = R"({"expires_in":"t0k3n+\/~~~"})"}),
       .args = {"--out", "licenses.csv", "export", "licenses"},
       .last_line =
           "❌ Token parse error: invalid type: string \"[redacted]\", expected u64 at line 1 column 27",
       .secrets = secrets},
  };
  for (const JobsCase& c : cases) check_every_jobs_count(c);
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// API text that would drive a terminal: a window title, a colour and a
// right-to-left override.
constexpr auto k_title = "Evil\x1b]0;TITLE\x07 Corp";
// ESC [31m switches the text colour to red, and nothing here switches it back, so on a terminal it
// would colour whatever comes after.
constexpr auto k_colour = "\x1b[31mred.com";
constexpr auto k_override = "Tail\xE2\x80\xAEspin";
// U+FFFD, the replacement character, which a terminal gets in place of each control or direction
// character.
constexpr auto k_fffd = "\xEF\xBF\xBD";

// On a terminal every format shows API text as safely as the tables do; to
// a pipe or file CSV and JSON keep it as received. Quoted error bodies on
// standard error read as one line. The progress line is drawn only on a
// terminal that can erase a line.
TEST(HostileApi, WhatATerminalShows) {
  // One server serves all runs of this test, so a reply set for one of them has to be cleared
  // before the next.
  FakeServer server;
  server.service().set_organizations({{.id = 1, .name = "Partner Org"}});
  server.service().set_customers({{1, k_title, k_colour}, {2, k_override, std::nullopt}});
  Subscription plan;
  plan.id = 11;
  plan.name = "Plan 1";
  plan.quantity = 1;
  plan.status = 1;
  plan.end_date = "2025-06-11T00:00:00Z";
  server.service().set_subscriptions(1, {plan});
  // The second customer has no subscriptions and so no row in the license export, which keeps the
  // expected text there to one line.
  server.service().set_subscriptions(2, {});
  const auto run = [&](std::vector<std::string> args, const std::string& jobs, bool terminal,
                       std::optional<std::string> term = std::nullopt) {
    Environment env = testing::credentials_env();
    // Without `term` the variable is absent, which is not the same as an empty value; both are
    // tried below.
    if (term) env["TERM"] = *term;
    args.insert(args.begin(), {"--jobs", jobs});
    return testing::run_tarvik(Invocation{.args = args,
                                          .env = env,
                                          .api_base = server.base_url(),
                                          .err_is_terminal = terminal,
                                          .out_is_terminal = terminal});
  };
  // Each control character becomes one mark, and the rest of the sequence stays as plain text. The
  // title holds two, the ESC that starts the sequence and the BEL that ends it. The override
  // further down takes three bytes but is one character, so it gets one mark.
  const std::string safe_title = std::string("Evil") + k_fffd + "]0;TITLE" + k_fffd + " Corp";
  const std::string safe_colour = std::string(k_fffd) + "[31mred.com";
  const std::string safe_override = std::string("Tail") + k_fffd + "spin";
  struct Shown {
    std::vector<std::string> args;
    std::string piped;     // standard output to a pipe: as received
    std::string terminal;  // standard output to a terminal
  };
  // CSV, the license export and JSON, each with its text for a pipe and for a terminal. The search
  // for "Tail" finds the second customer because the override comes after those four letters. In
  // JSON a missing domain is null, while in CSV it is an empty field.
  const std::vector<Shown> cases = {
      {{"--format", "csv", "customers", "list"},
       std::string("ID,Name,Domain\n1,") + k_title + "," + k_colour + "\n2," + k_override + ",\n",
       "ID,Name,Domain\n1," + safe_title + "," + safe_colour + "\n2," + safe_override + ",\n"},
      {{"export", "licenses"},
       std::string(k_licenses_header) + k_title + ",1," + k_colour +
           ",11,Plan 1,1,active,false,—,2025-06-11,false\n",
       std::string(k_licenses_header) + safe_title + ",1," + safe_colour +
           ",11,Plan 1,1,active,false,—,2025-06-11,false\n"},
      {{"--format", "json", "customers", "search", "Tail"},
       std::string("[\n  {\n    \"domain\": null,\n    \"id\": 2,\n    \"name\": \"") + k_override +
           "\"\n  }\n]\n",
       "[\n  {\n    \"domain\": null,\n    \"id\": 2,\n    \"name\": \"" + safe_override + "\"\n  }\n]\n"},
  };
  for (const Shown& c : cases) {
    for (const std::string jobs : {"1", "8"}) {
      // The leading :: is needed: inside this namespace `testing` means the project's own helpers,
      // and PrintToString belongs to GoogleTest.
      SCOPED_TRACE(::testing::PrintToString(c.args) + " --jobs " + jobs);
      const auto piped = run(c.args, jobs, false);
      EXPECT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(piped.out, c.piped);
      const auto shown = run(c.args, jobs, true, "xterm");
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_EQ(shown.out, c.terminal);
    }
  }

  for (const std::string jobs : {"1", "8"}) {
    SCOPED_TRACE("--jobs " + jobs);
    // The progress line needs ESC [ K.
    for (const std::optional<std::string>& term :
         {std::optional<std::string>("xterm"), std::optional<std::string>("dumb"),
          std::optional<std::string>(""), std::optional<std::string>()}) {
      const auto result = run({"subscriptions", "expiring"}, jobs, true, term);
      EXPECT_EQ(result.status, 0) << result.err;
      // Both sides are bools: the erase sequence must be there for "xterm" and absent for "dumb",
      // for an empty TERM and for none. An unset optional compares unequal to any text, so the
      // last case needs no check of its own.
      EXPECT_EQ(result.err.find("\x1b[K") != std::string::npos, term == "xterm") << term.value_or("(unset)");
    }

    // The body mixes a CR LF, a tab, an escape sequence and a closing newline. The line break and
    // the tab become one blank together, ESC becomes the mark, and the closing newline becomes the
    // blank at the end of the expected line.
    server.set_reply(k_customers, {.status = 500, .body = "line one\r\n\tline two\x1b[0m\n"});
    const auto failed = run({"customers", "list"}, jobs, true, "xterm");
    EXPECT_EQ(last_line(failed.err),
              std::string("❌ HTTP 500 Internal Server Error — line one line two") + k_fffd + "[0m ");
    // Without this the next round of the loop would find the customer listing still failing, and
    // its first run expects status 0.
    server.clear_replies();
  }
}

}  // namespace
}  // namespace tarvik
