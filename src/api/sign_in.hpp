#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/http.hpp"
#include "util/environment.hpp"

namespace tarvik {

// What the token request needs. None of it is ever printed.
struct Credentials {
  std::string client_id;
  std::string client_secret;
  std::string username;
  std::string password;
};

// Returns the variable's value when it is set, valid UTF-8, non-empty and
// does not begin with "your" (a placeholder left in a sample `.env`);
// nothing otherwise, and the user is asked instead.
std::optional<std::string> credential_from_environment(const Environment& env, std::string_view variable);

// Returns whether a credential's value is a placeholder left in a sample
// `.env` (it begins with "your"), which is never sent.
bool is_placeholder_credential(std::string_view value);

// Returns the forms in which the client secret, the password or the Basic
// credential could come back inside an API text; an empty one has none, nor
// has the Basic credential of an empty client id and secret.
SecretForms secret_forms(const Credentials& credentials);

// A bearer token and the lifetime its answer announced (`expires_in`).
struct Token {
  std::string access_token;
  std::optional<std::chrono::seconds> lifetime;
};

// Signs in at the token endpoint under api_base with the password grant and
// returns the access token, or fails with the line to show the user (API
// texts in it redacted and cut, see quote_api_text). Besides the
// credentials, API texts are redacted of `held`: the forms of the tokens a
// renewing run has held. A token holding characters that a header cannot
// carry is refused.
std::expected<Token, std::string> request_token(HttpClient& client, std::string_view api_base,
                                                const Credentials& credentials, const SecretForms& held = {});

}  // namespace tarvik
