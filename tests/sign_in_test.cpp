#include "api/sign_in.hpp"

#include <gtest/gtest.h>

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

struct TokenServer : ::testing::Test {
  FakeServer server;
  HttpClient client = HttpClient::create(HttpOptions{std::chrono::seconds(10), ""}).value();
  Credentials credentials{"my:client", "s3cr+t/=", "first+last@example.com", "p&ss=100% \xC3\xA9 x"};

  std::optional<std::chrono::seconds> lifetime;  // of the last token got

  std::expected<std::string, std::string> sign_in() {
    auto token = request_token(client, server.base_url(), credentials);
    expect_no_secret(token ? "" : token.error());
    if (!token) return std::unexpected(token.error());
    lifetime = token->lifetime;
    return token->access_token;
  }
};

TEST_F(TokenServer, SendsTheExactTokenRequest) {
  server.service().set_token("secret-token");
  credentials.password += " a*-._~b";
  const auto token = sign_in();
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "secret-token");
  EXPECT_EQ(lifetime, std::chrono::seconds(3600));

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
       std::unexpected("Token parse error: " + read_record<TokenResponse>(not_json).error().text())},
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
  const auto trusted = request_token(trusting, server.base_url(), credentials);
  EXPECT_EQ(trusted ? trusted->access_token : trusted.error(), "secret-token");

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
