/*
 * Drives an HttpClient against a FakeServer and compares both ends: the result the client hands
 * back and the requests and connections the server recorded. Canned replies are set by path before
 * a request is sent. An answer with any HTTP status counts as a success, while a failure carries a
 * kind that says whether the exchange never completed, the body broke off or the client itself
 * failed. Requests go out either through perform and post, which return their own answer, or
 * through submit, whose answers are collected later by tag with next_completed.
 */
#include "api/http.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "api/reason_phrases.hpp"
#include "fake_server.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

using testing::FakeServer;
using testing::Reply;

// The check is an EXPECT because an ASSERT returns without a value and does not compile in a
// function that returns one. The streamed error() is evaluated only when the check fails, so it is
// not called on a successful result.
HttpClient make_client(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::string ca_file = "") {
  auto client = HttpClient::create(HttpOptions{timeout, std::move(ca_file)});
  EXPECT_TRUE(client.has_value()) << client.error();
  // Inside the wrapper the client is an lvalue, so without the move this return would ask for a
  // copy.
  return std::move(*client);
}

TEST(StatusText, GivesTheIanaPhraseOrSaysUnknown) {
  // 418 and 599 stand for codes without a phrase: the number is kept and a fixed placeholder
  // follows it.
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(HttpClient, SendsHeadersAndBodyAndReturnsAnyStatusWithItsBody) {
  FakeServer server;
  server.set_reply("/created", Reply{.status = 201, .body = "made"});
  server.set_reply("/missing", Reply{.status = 404, .body = "{\"error\":\"none\"}"});
  HttpClient client = make_client();

  auto posted =
      client.post(server.base_url() + "/created", {"X-One: 1", "Content-Type: text/plain"}, "a=b&c");
  ASSERT_TRUE(posted.has_value()) << posted.error().description;
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "made");

  // The reply was registered for "/missing" without a query, so the server has to match on the
  // path alone, while the recorded target below keeps "?x=1".
  auto got = client.perform({.url = server.base_url() + "/missing?x=1", .headers = {"X-Two: 2"}});
  ASSERT_TRUE(got.has_value()) << got.error().description;
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "{\"error\":\"none\"}");

  const auto requests = server.requests();
  // The count is asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/created");
  EXPECT_EQ(requests[0].header("X-One"), "1");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].body, "a=b&c");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/missing?x=1");
  EXPECT_EQ(requests[1].header("X-Two"), "2");
  EXPECT_EQ(requests[1].header("X-One"), "");  // headers do not leak into the next request
  EXPECT_EQ(requests[1].body, "");
}

TEST(HttpClient, DoesNotFollowRedirects) {
  FakeServer server;
  server.set_reply("/moved", Reply{.status = 302, .body = "elsewhere"});
  HttpClient client = make_client();
  auto got = client.perform({.url = server.base_url() + "/moved", .headers = {}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusesSchemesOtherThanHttpAndHttps) {
  HttpClient client = make_client();
  // libcurl can read file URLs itself, so without a limit on schemes this could succeed with a
  // local file as its body.
  auto got = client.perform({.url = "file:///etc/hostname", .headers = {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, HttpError::Kind::NotCompleted);
  EXPECT_FALSE(got.error().description.empty());
}

TEST(HttpClient, KeepsNotCompletedApartFromAnUnreadableBody) {
  FakeServer server;
  // The delay of 5 s is far beyond the client's 300 ms limit, so the timeout strikes before any
  // answer arrives.
  server.set_reply("/stall", Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  server.set_reply("/drop", Reply{.body = std::string(1000, 'x'), .drop_mid_body = true});
  HttpClient client = make_client(std::chrono::milliseconds(300));

  auto stalled = client.perform({.url = server.base_url() + "/stall", .headers = {}});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, HttpError::Kind::NotCompleted);
  EXPECT_NE(stalled.error().description.find("timed out"), std::string::npos) << stalled.error().description;

  // Here an answer has begun and its 1000-byte body is cut short, which is a different kind from a
  // request that got no answer. The text looked for is libcurl's own wording for a transfer closed
  // too early.
  auto dropped = client.perform({.url = server.base_url() + "/drop", .headers = {}});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, HttpError::Kind::BodyUnreadable);
  EXPECT_NE(dropped.error().description.find("bytes remaining"), std::string::npos)
      << dropped.error().description;

  // Nothing listens on the port of a stopped server.
  std::string closed_base;
  {
    // The address is copied out before the scope ends, because the server is gone after it.
    FakeServer gone;
    closed_base = gone.base_url();
  }
  auto refused = client.perform({.url = closed_base + "/", .headers = {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::NotCompleted);
  EXPECT_FALSE(refused.error().description.empty());
  // A description has to fit on one line, so no line break may come through from the underlying
  // message.
  EXPECT_EQ(refused.error().description.find('\n'), std::string::npos);
}

TEST(HttpClient, DecodesInvalidUtf8InTheBody) {
  FakeServer server;
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it, so only 0xC3 is replaced and "("
  // survives. 0xFF is never valid in UTF-8. Each of the two becomes U+FFFD, the bytes EF BF BD.
  server.set_reply("/bad", Reply{.status = 500, .body = "a\xC3(b\xFF"});
  HttpClient client = make_client();
  auto got = client.perform({.url = server.base_url() + "/bad", .headers = {}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
}

TEST(HttpClient, ReusesOneConnectionForManyRequests) {
  FakeServer server;
  HttpClient client = make_client();
  for (int i = 0; i < 20; ++i) {
    // Even rounds send a GET and odd rounds a POST with a body, ten of each, so the connection has
    // to survive a change of method as well as repetition.
    auto got = i % 2 == 0 ? client.perform({.url = server.base_url() + "/nothing-here", .headers = {}})
                          : client.post(server.base_url() + "/api/v1/connect/token", {}, "x");
    ASSERT_TRUE(got.has_value());
  }
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.connections(), 1u);
}

// The terminating signals are held back only while libcurl may start a
// name resolver's thread: after requests by name and by address the mask is
// what it was, and a signal blocked before stays blocked.
TEST(HttpClient, LeavesTheSignalMaskAsItWas) {
  FakeServer server;
  HttpClient client = make_client();
  std::string by_name = server.base_url();
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  const auto blocked = [](int signal_number) {
    sigset_t now;
    // With a null new set the call changes nothing and only reports the current mask, whatever the
    // first argument says.
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, signal_number) == 1;
  };
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  // SIGQUIT is blocked beforehand so that a client which simply unblocked the terminating signals
  // afterwards, instead of restoring the old mask, would be caught.
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  for (const std::string& base : {by_name, server.base_url(), by_name}) {
    auto got = client.perform({.url = base + "/api/v1/organizations/", .headers = {}});
    ASSERT_TRUE(got.has_value()) << got.error().description;
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGQUIT));
  }
  // The mask belongs to the thread, which goes on to run other tests, so the block is lifted
  // again.
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

TEST(HttpClient, SurvivesBeingMoved) {
  FakeServer server;
  HttpClient first = make_client();
  HttpClient second = std::move(first);
  HttpClient third = make_client();
  // The first move constructs a client; this one assigns over a client that already holds
  // resources of its own. The request below then runs on state that has moved twice.
  third = std::move(second);
  auto got = third.perform({.url = server.base_url() + "/api/v1/organizations/", .headers = {}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 401);
}

TEST(HttpClientTls, SucceedsWithTheCertificateTrustedAndFailsWithout) {
  FakeServer server(FakeServer::Transport::Https);

  HttpClient trusting = make_client(std::chrono::seconds(10), FakeServer::ca_file());
  auto trusted = trusting.post(server.base_url() + "/api/v1/connect/token", {}, "");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().description;
  EXPECT_EQ(trusted->status, 200);
  auto again = trusting.perform({.url = server.base_url() + "/api/v1/organizations/", .headers = {}});
  ASSERT_TRUE(again.has_value()) << again.error().description;
  // This has to be counted before the second client appears, since that one opens a connection of
  // its own.
  EXPECT_EQ(server.connections(), 1u);

  HttpClient system_store = make_client();
  auto untrusted = system_store.perform({.url = server.base_url() + "/api/v1/organizations/", .headers = {}});
  ASSERT_FALSE(untrusted.has_value());
  // A rejected certificate ends the handshake before any HTTP is exchanged, hence the same kind as
  // a refused connection.
  EXPECT_EQ(untrusted.error().kind, HttpError::Kind::NotCompleted);
  EXPECT_NE(untrusted.error().description.find("certificate"), std::string::npos)
      << untrusted.error().description;
  EXPECT_EQ(server.requests().size(), 2u);  // the untrusted request never reached a handler
}

// The CA file's certificates are looked up by subject: the server's own
// among many others is trusted, whatever its line ends; a file without it
// trusts nothing.
TEST(HttpClientTls, FindsTheTrustedCertificateAmongManyInTheCaFile) {
  FakeServer server(FakeServer::Transport::Https);
  testing::TempDir dir;
  const auto contents = [](const std::string& path) {
    // A file that cannot be opened yields an empty string here, not an error.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  const std::string system_store = contents("/etc/ssl/certs/ca-certificates.crt");
  const std::string own = contents(FakeServer::ca_file());
  // Searching from the halfway point finds the next certificate's first line, so the cut falls
  // between two certificates and never inside one. The assertion below also stops the test if the
  // system's file is missing or empty.
  const std::size_t middle = system_store.find("-----BEGIN CERTIFICATE-----", system_store.size() / 2);
  ASSERT_NE(middle, std::string::npos);
  struct Case {
    std::string name;
    std::string pem;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"own in the middle", system_store.substr(0, middle) + own + "\n" + system_store.substr(middle), true},
      {"own with CRLF line ends",
       [&] {
         std::string crlf;
         // Each line feed becomes two characters and all others are copied, so "A\nB" turns into
         // "A\r\nB".
         for (const char c : own) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       true},
      {"others only", system_store, false},
      {"no certificate", "not a certificate\n", false},
  };
  for (const Case& c : cases) {
    // The CA file is fixed when a client is created, so each case needs a new one. Creation has to
    // succeed even for a file without certificates, as make_client expects; only the request may
    // fail.
    HttpClient client = make_client(std::chrono::seconds(10), dir.write("ca.pem", c.pem).string());
    auto answer = client.perform({.url = server.base_url() + "/api/v1/organizations/", .headers = {}});
    EXPECT_EQ(answer.has_value(), c.trusted) << c.name << ": " << (answer ? "" : answer.error().description);
  }
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// libcurl's own calls can fail too. poll() refuses more descriptors than
// RLIMIT_NOFILE allows, so lowering the limit while a request waits makes
// curl_multi_poll fail; the request must then fail at once rather than
// A request performed while the answers of submitted ones wait to be taken
// (a token renewed in the middle of a report) waits for its own answer; it
// does not go round once for every look at the answers already there. The
// submitted answers are all handed back afterwards.
TEST(HttpClient, PerformWaitsForItsOwnAnswerWhileOthersWaitToBeTaken) {
  // With 8 slots the six submitted requests and the token request, seven in all, fit at once; with
  // 1 they have to take turns.
  for (const std::size_t in_flight : {std::size_t{1}, std::size_t{8}}) {
    FakeServer server;
    server.set_reply("/quick", Reply{.body = "quick"});
    // The delay gives quick answers time to pile up untaken while the token is still awaited.
    server.set_reply("/token", Reply{.body = "token", .delay = std::chrono::milliseconds(300)});
    HttpOptions options;
    options.max_in_flight = in_flight;
    auto created = HttpClient::create(options);
    ASSERT_TRUE(created.has_value()) << created.error();
    HttpClient& client = *created;
    constexpr std::uint64_t k_submitted = 6;
    for (std::uint64_t tag = 1; tag <= k_submitted; ++tag) {
      client.submit({.url = server.base_url() + "/quick", .headers = {}}, tag);
    }
    // Only the difference counts, because the submitted requests may already have cost rounds.
    const std::uint64_t before = client.rounds();
    auto token = client.post(server.base_url() + "/token", {}, "grant_type=password");
    const std::uint64_t rounds = client.rounds() - before;
    ASSERT_TRUE(token.has_value()) << token.error().description;
    EXPECT_EQ(token->body, "token");
    EXPECT_LE(rounds, 50u) << "--jobs " << in_flight;
    std::vector<std::uint64_t> tags;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // next_completed may come back empty when its second runs out, so the loop tries again until
    // all six have arrived or the deadline ends it.
    while (tags.size() < k_submitted && std::chrono::steady_clock::now() < deadline) {
      auto done = client.next_completed(std::chrono::seconds(1));
      if (!done) continue;
      ASSERT_TRUE(done->result.has_value()) << done->result.error().description;
      EXPECT_EQ(done->result->body, "quick");
      tags.push_back(done->tag);
    }
    // Answers may finish in any order. After sorting, a tag that is lost, doubled or foreign still
    // breaks the comparison.
    std::ranges::sort(tags);
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6})) << "--jobs " << in_flight;
  }
}

// wait or spin. In a child process, so the limit stays there.
TEST(HttpClient, FailsEveryRequestWhenLibcurlCannotDriveThem) {
  // Assertions in the child would not reach the parent's results, so the child reports through its
  // exit code: 0 for success, 1 if the limit was never lowered, 2 if a check failed.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int status = 1;
    {
      FakeServer server;
      server.set_reply("/slow", Reply{.body = "late", .delay = std::chrono::seconds(5)});
      HttpClient client = make_client();
      client.submit({.url = server.base_url() + "/slow", .headers = {}}, 7);
      // Once the server holds the request, its threads are all started: a
      // thread started after the limit drops would find no descriptor for
      // what the sanitizers open.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        // The call is made for its side effect of driving the transfer; its result is ignored
        // because the reply is still seconds away.
        client.next_completed(std::chrono::milliseconds(50));
      }
      // Descriptors already open stay usable under the lower limit, but a poll over more than one
      // is refused.
      const rlimit one{1, 1};
      if (setrlimit(RLIMIT_NOFILE, &one) == 0) {
        const auto started = std::chrono::steady_clock::now();
        auto done = client.next_completed(std::chrono::seconds(3));
        // Two seconds is less than both the 3 s wait and the server's 5 s delay, so neither a
        // timeout nor a real answer can pass as a quick failure.
        const bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
        // The order matters: done is tested before it is dereferenced, and the result is known to
        // be a failure before error() is read.
        const bool failed = done && done->tag == 7 && !done->result &&
                            done->result.error().kind == HttpError::Kind::Local &&
                            done->result.error().description.starts_with("The HTTP client failed: ");
        auto later = client.perform({.url = server.base_url() + "/slow", .headers = {}});
        const bool later_failed = !later && later.error().kind == HttpError::Kind::Local;
        status = quick && failed && later_failed ? 0 : 2;
      }
    }
    // _exit ends the child without running exit handlers or flushing output buffers inherited from
    // the parent, and keeps it from going on to later tests. It runs no destructors either, so the
    // block above closes first to destroy the client and server.
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit, so a child killed by a signal is
  // caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvik
