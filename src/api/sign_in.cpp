#include "api/sign_in.hpp"

#include <optional>

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

// A bearer token as a header may carry it: letters, digits and "-._~+/",
// then "=" padding.
bool fits_in_header(std::string_view token) {
  const std::size_t padding = token.find_last_not_of('=') + 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || (c == '=' && i >= padding);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> credential_from_environment(const Environment& env, std::string_view variable) {
  const auto found = env.find(variable);
  if (found == env.end()) return std::nullopt;
  const std::string& value = found->second;
  if (value.empty() || is_placeholder_credential(value) || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool is_placeholder_credential(std::string_view value) { return value.starts_with("your"); }

SecretForms secret_forms(const Credentials& credentials) {
  // Of an empty client id and secret the Basic credential is the colon
  // alone, which is no secret: every colon of an answer would be hidden.
  std::string basic;
  if (!credentials.client_id.empty() || !credentials.client_secret.empty())
    basic = credentials.client_id + ":" + credentials.client_secret;
  return secret_forms({credentials.client_secret, credentials.password, basic});
}

std::expected<Token, std::string> request_token(HttpClient& client, std::string_view api_base,
                                                const Credentials& credentials, const SecretForms& held) {
  const HttpHeaders headers{
      "Authorization: Basic " + base64_encode(credentials.client_id + ":" + credentials.client_secret),
      "Content-Type: application/x-www-form-urlencoded",
  };
  const std::string form = "grant_type=password&username=" + form_encode(credentials.username) +
                           "&password=" + form_encode(credentials.password) + "&scope=CustomerApi";

  SecretForms secrets = secret_forms(credentials);
  add_secret_forms(secrets, held);
  const std::string url = std::string(api_base) + "/api/v1/connect/token";
  const auto body = answer_body(client.post(url, headers, form), Endpoint::Token, secrets);
  if (!body) return std::unexpected(body.error());
  auto token = read_record<TokenResponse>(*body);
  // The reader's description may quote a value of the answer.
  if (!token) return std::unexpected("Token parse error: " + quote_api_text(token.error().text(), secrets));
  if (!token->access_token) {
    return std::unexpected("No token received: " + quote_api_text(token->error.value_or("unknown"), secrets));
  }
  if (!fits_in_header(*token->access_token)) {
    return std::unexpected(std::string("Invalid token: it holds characters that cannot be sent in a header"));
  }
  std::optional<std::chrono::seconds> lifetime;
  // A lifetime beyond a year is as good as none, and stays clear of overflow.
  if (token->expires_in && *token->expires_in > 0 && *token->expires_in < 366 * 24 * 3600) {
    lifetime = std::chrono::seconds(static_cast<std::int64_t>(*token->expires_in));
  }
  return Token{std::move(*token->access_token), lifetime};
}

}  // namespace tarvik
