#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "cli/environment.hpp"

namespace tarvik {

// Where prompts go and answers come from.
struct Console {
  std::istream& in;
  std::ostream& err;
  // Descriptor of standard input when it is a terminal, else -1. Secret
  // answers are read from it directly, with echo switched off.
  int terminal_fd = -1;
};

// What the token request needs. None of it is ever printed.
struct Credentials {
  std::string client_id;
  std::string client_secret;
  std::string username;
  std::string password;
};

// Returns the variable's value unchanged when it is set, valid UTF-8,
// non-empty and does not begin with "your"; otherwise writes the prompt to
// console.err and returns the answer line, trimmed (empty at end of input).
// Secret answers are not echoed when console.terminal_fd is a terminal; the
// terminal mode is restored on every way out, SIGINT and SIGTERM included.
std::string get_credential(const Environment& env, std::string_view variable, std::string_view prompt,
                           bool secret, Console& console);

// Signs in at the token endpoint under api_base with the password grant and
// returns the access token, or fails with the line to show the user.
std::expected<std::string, std::string> request_token(HttpClient& client, std::string_view api_base,
                                                      const Credentials& credentials);

}  // namespace tarvik
