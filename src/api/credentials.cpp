/*
 * Takes sign-in values from the environment and trades a full set of them for an access token with
 * a single form POST. The client's id and secret travel base64-encoded in a header, the user's
 * name and password form-encoded in the body. The answer is checked in turn for its status, its
 * syntax and the token itself, and the first check that fails supplies the error line.
 */
#include "api/credentials.hpp"

#include <cstdint>
#include <optional>

#include "api/api_error.hpp"
#include "api/records.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

std::string base64_encode(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The step through unsigned char matters where char is signed: a byte from 0x80 up would
    // otherwise widen with its high bits set and spoil the rest of the group.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(alphabet[group >> 18 & 0x3F]);
    out.push_back(alphabet[group >> 12 & 0x3F]);
    out.push_back(alphabet[group >> 6 & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Absent bytes count as zero bits and "=" fills the group to four characters: "M" (0x4D) gives
    // the indexes 19 and 16, hence "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(alphabet[group >> 18 & 0x3F]);
    out.push_back(alphabet[group >> 12 & 0x3F]);
    out.push_back(rest == 2 ? alphabet[group >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// blank becomes "+", every other byte is percent-encoded in upper case.
std::string form_encode(std::string_view text) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into hex: the byte 0xC3 becomes
    // "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '*' || c == '-' || c == '.' || c == '_';
    if (unreserved) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> credential_from_environment(const Environment& env, std::string_view variable) {
  const auto found = env.find(variable);
  if (found == env.end()) return std::nullopt;
  const std::string& value = found->second;
  // The test for "your" heeds case and looks at the beginning alone: "your-id" counts as not set,
  // "Your-id" is returned.
  if (value.empty() || value.starts_with("your") || !is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> request_token(HttpClient& client, std::string_view api_base,
                                                      const Credentials& credentials) {
  const HttpHeaders headers{
      "Authorization: Basic " + base64_encode(credentials.client_id + ":" + credentials.client_secret),
      "Content-Type: application/x-www-form-urlencoded",
  };
  // Encoding keeps a value from ending its own field: the password "a&b" is sent as "a%26b".
  const std::string form = "grant_type=password&username=" + form_encode(credentials.username) +
                           "&password=" + form_encode(credentials.password) + "&scope=CustomerApi";

  const std::string url = std::string(api_base) + "/api/v1/connect/token";
  const auto body = answer_body(client.post(url, headers, form), Endpoint::Token);
  if (!body) return std::unexpected(body.error());
  auto token = read_token_response(*body);
  if (!token) return std::unexpected("Token parse error: " + token.error().text());
  // A 2xx answer can parse and still carry no token; its error field, if present, then gives the
  // reason.
  if (!token->access_token) return std::unexpected("No token received: " + token->error.value_or("unknown"));
  return std::move(*token->access_token);
}

}  // namespace tarvik
