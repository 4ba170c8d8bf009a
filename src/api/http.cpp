#include "api/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "util/utf8.hpp"
#include "build_settings.hpp"

namespace tarvik {

namespace {

struct ReasonPhrase {
  long status;
  const char* phrase;
};

// The IANA HTTP Status Code Registry. Codes listed there as "(Unused)"
// (306, 418) have no phrase.
constexpr std::array<ReasonPhrase, 61> k_reason_phrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

std::expected<void, std::string> init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return std::unexpected(std::string("Could not initialise libcurl: ") + curl_easy_strerror(code));
  }
  return {};
}

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string line = decode_utf8_lossy(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

struct HttpClient::State {
  CURL* handle = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string received;
  // Set once the header block of the final (non-1xx) answer has ended, so
  // that a later failure is one of reading the body.
  bool headers_complete = false;
  long header_status = 0;
  bool out_of_memory = false;
  bool too_large = false;
  std::size_t max_body_size = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    curl_slist_free_all(header_list);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t length = size * count;
    if (length > state->max_body_size - state->received.size()) {
      state->too_large = true;
      return 0;  // makes libcurl abort the transfer
    }
    try {
      state->received.append(data, length);
    } catch (const std::bad_alloc&) {
      state->out_of_memory = true;
      return 0;  // makes libcurl abort the transfer
    }
    return length;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      state->headers_complete = false;
      state->header_status = 0;
      const std::size_t space = line.find(' ');
      for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        state->header_status = state->header_status * 10 + (line[i] - '0');
        if (state->header_status > 999) break;
      }
    } else if (line == "\r\n" || line == "\n") {
      if (state->header_status < 100 || state->header_status >= 200) state->headers_complete = true;
    }
    return length;
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const HttpOptions& options) {
  if (auto ready = init_curl_once(); !ready) return std::unexpected(ready.error());

  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (state->handle == nullptr) return std::unexpected(std::string("Could not create the HTTP client"));

  state->max_body_size = options.max_body_size;
  CURL* h = state->handle;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, state->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, (std::string("tarvik/") + build::version).c_str());
  set(CURLOPT_WRITEFUNCTION, &State::on_body);
  set(CURLOPT_WRITEDATA, state.get());
  set(CURLOPT_HEADERFUNCTION, &State::on_header);
  set(CURLOPT_HEADERDATA, state.get());
  if (code != CURLE_OK) {
    return std::unexpected(std::string("Could not set up the HTTP client: ") + curl_easy_strerror(code));
  }
  return HttpClient(std::move(state));
}

HttpResult HttpClient::get(std::string_view url, const HttpHeaders& headers) {
  return perform({.url = url, .headers = headers});
}

HttpResult HttpClient::post(std::string_view url, const HttpHeaders& headers, std::string_view body) {
  return perform({.url = url, .headers = headers, .body = body});
}

HttpResult HttpClient::perform(const HttpRequest& request) {
  const std::string_view url = request.url;
  const HttpHeaders& headers = request.headers;
  const std::optional<std::string_view>& body = request.body;
  const auto not_completed = [](std::string description) {
    return std::unexpected(HttpError{HttpError::Kind::NotCompleted, std::move(description)});
  };
  if (!state_) return not_completed("the HTTP client is no longer usable");
  State& s = *state_;
  CURL* h = s.handle;

  s.received.clear();
  s.headers_complete = false;
  s.header_status = 0;
  s.out_of_memory = false;
  s.too_large = false;
  s.error_buffer[0] = '\0';

  curl_slist_free_all(s.header_list);
  s.header_list = nullptr;
  for (const std::string& header : headers) {
    curl_slist* extended = curl_slist_append(s.header_list, header.c_str());
    if (extended == nullptr) return not_completed("out of memory");
    s.header_list = extended;
  }

  const std::string url_text(url);
  CURLcode code = curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.header_list);
  if (code == CURLE_OK) {
    if (body) {
      code = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else {
      code = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }
  if (code == CURLE_OK) code = curl_easy_perform(h);
  if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  if (code != CURLE_OK && s.too_large) {
    s.received.clear();
    s.received.shrink_to_fit();
    return std::unexpected(
        HttpError{HttpError::Kind::TooLarge,
                  "Response too large (over " + std::to_string(s.max_body_size >> 20) + " MiB)"});
  }
  if (code != CURLE_OK) {
    std::string description = s.out_of_memory ? std::string("out of memory while reading the response body")
                              : s.error_buffer[0] != '\0' ? one_line(s.error_buffer)
                                                          : std::string(curl_easy_strerror(code));
    const auto kind = s.headers_complete ? HttpError::Kind::BodyUnreadable : HttpError::Kind::NotCompleted;
    s.received.clear();
    return std::unexpected(HttpError{kind, std::move(description)});
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response{status, decode_utf8_lossy(s.received)};
  s.received.clear();
  return response;
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  for (const ReasonPhrase& entry : k_reason_phrases) {
    if (entry.status == status) return text + ' ' + entry.phrase;
  }
  return text + " <unknown status code>";
}

}  // namespace tarvik
