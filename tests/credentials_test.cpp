#include "api/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "fake_server.hpp"

namespace tarvik {
namespace {

using testing::FakeServer;
using testing::Reply;

constexpr std::string_view k_secrets[] = {"s3cr+t/=", "p&ss=100% \xC3\xA9 x", "secret-token"};

void expect_no_secret(const std::string& text) {
  for (std::string_view secret : k_secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

std::string describe(const std::expected<std::string, std::string>& result) {
  return result ? "token: " + *result : "error: " + result.error();
}

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool echoing() const {
    termios mode{};
    tcgetattr(slave, &mode);
    return (mode.c_lflag & ECHO) != 0;
  }
  // Waits until the reader has switched echo off; false after a generous deadline.
  bool wait_for_echo_off() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoing()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string drain_output() const {
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }
};

TEST(GetCredential, TakesTheEnvironmentOrPrompts) {
  struct Case {
    const char* what;
    std::optional<std::string> env_value;
    std::string input;
    bool secret;
    std::string expected;
    bool prompted;
  };
  const Case cases[] = {
      {"env value kept untrimmed", "  id with blanks ", "typed\n", false, "  id with blanks ", false},
      {"env value starting with upper-case Your is used", "Your-id", "typed\n", false, "Your-id", false},
      {"empty env value prompts", "", "typed\n", false, "typed", true},
      {"placeholder env value prompts", "your-client-id", "typed\n", false, "typed", true},
      {"env value that is not UTF-8 prompts", "bad\xFF", "typed\n", false, "typed", true},
      {"unset variable prompts; answer trimmed", std::nullopt, " \t typed answer \r\n", false, "typed answer",
       true},
      {"Unicode blanks trimmed", std::nullopt, "\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83\n", false, "x y", true},
      {"empty line", std::nullopt, "\nnext\n", false, "", true},
      {"end of input", std::nullopt, "", false, "", true},
      {"end of input without line break", std::nullopt, "last", false, "last", true},
      {"redirected secret read plainly", std::nullopt, " pw \n", true, "pw", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env{{"OTHER", "x"}};
    if (c.env_value) env["CRAYON_CLIENT_ID"] = *c.env_value;
    std::istringstream in(c.input);
    std::ostringstream err;
    Console console{in, err};
    EXPECT_EQ(get_credential(env, "CRAYON_CLIENT_ID", "Enter your Client ID: ", c.secret, console),
              c.expected);
    EXPECT_EQ(err.str(), c.prompted ? "Enter your Client ID: " : "");
    if (!c.prompted) {
      EXPECT_EQ(in.tellg(), 0) << "standard input was read";
    }
  }
}

TEST(GetCredential, ReadsOneLinePerPromptInOrder) {
  std::istringstream in("client\nuser@example.com\nrest\n");
  std::ostringstream err;
  Console console{in, err};
  const Environment env;
  EXPECT_EQ(get_credential(env, "CRAYON_CLIENT_ID", "Enter your Client ID: ", false, console), "client");
  EXPECT_EQ(get_credential(env, "CRAYON_USERNAME", "Enter your Username (email): ", false, console),
            "user@example.com");
  EXPECT_EQ(err.str(), "Enter your Client ID: Enter your Username (email): ");
}

TEST(GetCredential, SecretOnATerminalIsNotEchoedAndTheModeIsRestored) {
  Pty pty;
  ASSERT_TRUE(pty.echoing());
  std::istringstream in("from the stream\n");
  std::ostringstream err;
  Console console{in, err, pty.slave};

  std::thread typist([&] {
    if (pty.wait_for_echo_off()) {
      const std::string typed = " p&ss=100% \xC3\xA9 x \nnext line\n";
      EXPECT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
  });
  const std::string secret = get_credential({}, "CRAYON_PASSWORD", "Enter your Password: ", true, console);
  typist.join();

  EXPECT_EQ(secret, "p&ss=100% \xC3\xA9 x");
  EXPECT_EQ(err.str(), "Enter your Password: \n");
  EXPECT_EQ(pty.drain_output(), "") << "the typed secret was echoed";
  EXPECT_TRUE(pty.echoing());
  EXPECT_EQ(in.tellg(), 0) << "the secret must come from the terminal";

  // Only the one line was taken: the next prompt reads the next line.
  std::string rest(16, '\0');
  const ssize_t got = read(pty.slave, rest.data(), rest.size());
  ASSERT_GT(got, 0);
  EXPECT_EQ(rest.substr(0, static_cast<std::size_t>(got)), "next line\n");
}

TEST(GetCredential, TerminatingSignalDuringASecretRestoresTheTerminal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    Pty pty;
    ASSERT_TRUE(pty.echoing());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::istringstream in;
      std::ostringstream err;
      Console console{in, err, pty.slave};
      get_credential({}, "CRAYON_CLIENT_SECRET", "Enter your Client Secret: ", true, console);
      _exit(0);
    }
    const bool waiting = pty.wait_for_echo_off();
    kill(child, waiting ? signal_number : SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(waiting) << "the child never switched echo off";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(pty.echoing());
  }
}

struct TokenServer : ::testing::Test {
  FakeServer server;
  HttpClient client = HttpClient::create(HttpOptions{std::chrono::seconds(10), ""}).value();
  Credentials credentials{"my:client", "s3cr+t/=", "first+last@example.com", "p&ss=100% \xC3\xA9 x"};

  std::expected<std::string, std::string> sign_in() {
    auto token = request_token(client, server.base_url(), credentials);
    expect_no_secret(token ? "" : token.error());
    return token;
  }
};

TEST_F(TokenServer, SendsTheExactTokenRequest) {
  server.service().set_token("secret-token");
  credentials.password += " a*-._~b";
  const auto token = sign_in();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "secret-token");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/connect/token");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic bXk6Y2xpZW50OnMzY3IrdC89");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "grant_type=password&username=first%2Blast%40example.com"
            "&password=p%26ss%3D100%25+%C3%A9+x+a*-._%7Eb&scope=CustomerApi");
}

TEST_F(TokenServer, EncodesClientCredentialsWithStandardBase64) {
  const std::pair<Credentials, std::string> cases[] = {
      {{"a", "b", "", ""}, "Basic YTpi"},
      {{"ab", "c", "", ""}, "Basic YWI6Yw=="},
      {{"abc", "d", "", ""}, "Basic YWJjOmQ="},
      {{"~~~", "???", "", ""}, "Basic fn5+Oj8/Pw=="},
      {{"\xC3\xA9", "\xC3\xBC", "", ""}, "Basic w6k6w7w="},
      {{"", "", "", ""}, "Basic Og=="},
  };
  for (const auto& [given, header] : cases) {
    credentials = given;
    ASSERT_TRUE(sign_in().has_value());
    EXPECT_EQ(server.requests().back().header("Authorization"), header);
  }
  EXPECT_EQ(server.requests().back().body, "grant_type=password&username=&password=&scope=CustomerApi");
}

TEST_F(TokenServer, ReadsTheAnswerInTheStatedOrder) {
  const std::string not_json = "<html><body>Sign-in page</body></html>";
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{.status = 401, .body = R"({"error":"invalid_client"})"},
       std::unexpected(R"(Auth failed (HTTP 401 Unauthorized): {"error":"invalid_client"})")},
      {{.status = 400, .body = not_json}, std::unexpected("Auth failed (HTTP 400 Bad Request): " + not_json)},
      {{.status = 599, .body = "line one\nline two"},
       std::unexpected("Auth failed (HTTP 599 <unknown status code>): line one\nline two")},
      {{.status = 500, .body = "bad \xFF byte"},
       std::unexpected("Auth failed (HTTP 500 Internal Server Error): bad \xEF\xBF\xBD byte")},
      {{.body = not_json},
       std::unexpected("Token parse error: " + read_token_response(not_json).error().text())},
      {{.body = R"({"error":"invalid_grant","error_description":"bad password"})"},
       std::unexpected("No token received: invalid_grant")},
      {{.body = "{}"}, std::unexpected("No token received: unknown")},
      {{.body = R"({"access_token":""})"}, ""},
      {{.body = R"({"AccessToken":"abc","ExpiresIn":3600,"token_type":"Bearer"})"}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.set_reply("/api/v1/connect/token", c.reply);
    EXPECT_EQ(describe(sign_in()), describe(c.expected));
  }
}

TEST_F(TokenServer, ReportsAnUnreadableBodyBeforeItsStatus) {
  server.set_reply("/api/v1/connect/token",
                   Reply{.status = 401, .body = std::string(400, 'x'), .drop_mid_body = true});
  const auto token = sign_in();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().find("Network error"), std::string::npos) << token.error();
  EXPECT_EQ(token.error().find("Auth failed"), std::string::npos) << token.error();
  EXPECT_NE(token.error().find("200 bytes remaining"), std::string::npos) << token.error();
}

TEST_F(TokenServer, ReportsANetworkErrorWhenNoAnswerCameBack) {
  client = HttpClient::create(HttpOptions{std::chrono::milliseconds(300), ""}).value();
  server.set_reply("/api/v1/connect/token", Reply{.body = "{}", .delay = std::chrono::seconds(5)});
  const auto stalled = sign_in();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().starts_with("Network error: ")) << stalled.error();
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();

  std::string closed_base;
  {
    FakeServer gone;
    closed_base = gone.base_url();
  }
  const auto refused = request_token(client, closed_base, credentials);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Network error: ")) << refused.error();
  expect_no_secret(refused.error());
}

TEST(TokenOverTls, SignsInWhenTheCertificateIsTrustedAndRefusesOtherwise) {
  FakeServer server(FakeServer::Transport::Https);
  server.service().set_token("secret-token");
  const Credentials credentials{"id", "s3cr+t/=", "user", "p&ss=100% \xC3\xA9 x"};

  auto trusting = HttpClient::create(HttpOptions{std::chrono::seconds(10), FakeServer::ca_file()}).value();
  EXPECT_EQ(describe(request_token(trusting, server.base_url(), credentials)), "token: secret-token");

  auto system_store = HttpClient::create().value();
  const auto refused = request_token(system_store, server.base_url(), credentials);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Network error: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  expect_no_secret(refused.error());
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tarvik
