#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvik {

// Waits for a while; passed in so that tests do not really wait.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Reads a monotonic time; passed in so that tests can pin it.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct HttpOptions {
  // Limit for a whole request, from connecting to the last byte of the body.
  std::chrono::milliseconds timeout{30000};
  // PEM file of trust anchors used instead of the system store (tests trust
  // their own certificate this way); empty keeps the system store.
  std::string ca_file;
  // Largest response body read; a larger answer is abandoned.
  std::size_t max_body_size = std::size_t{64} << 20;
  // Requests in flight at once. With more than one, HTTP/2 multiplexes them
  // over one connection where the server offers it; otherwise up to this
  // many connections to the host are kept open for the run.
  std::size_t max_in_flight = 1;
  // What waiting between attempts of a request uses.
  Sleep sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

struct HttpResponse {
  long status = 0;
  // The body as UTF-8; invalid byte sequences are replaced by U+FFFD.
  std::string body;
  // The Retry-After header, as sent, when there was one.
  std::optional<std::string> retry_after;
};

struct HttpError {
  enum class Kind {
    // No answer: name resolution, connection, TLS, time-out before the
    // headers, or a malformed answer.
    NotCompleted,
    // The status and headers arrived but the body could not be read in full.
    BodyUnreadable,
    // The answer was abandoned because its body passed the size limit.
    TooLarge,
    // This machine failed, not the API: it ran out of descriptors,
    // sockets or memory, or the HTTP client itself broke down.
    Local,
  };
  Kind kind = Kind::NotCompleted;
  // One line describing the failure, without any prefix.
  std::string description;
  // No answer came because the connection broke (reset, closed, an HTTP/2
  // connection error): a request sent again on a new one may well succeed.
  bool connection_broke = false;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// A request that completed in the background, with the tag it was sent with.
struct HttpCompletion {
  std::uint64_t tag = 0;
  HttpResult result;
};

// Header lines as sent, each "Name: value".
using HttpHeaders = std::vector<std::string>;

// One request: a GET, or a POST when it has a body (another method, such
// as PUT, when `method` names it).
struct HttpRequest {
  std::string_view url;
  const HttpHeaders& headers;
  std::optional<std::string_view> body = std::nullopt;
  std::string_view method = {};
  // Sent on a connection of its own, not on one kept open before.
  bool fresh_connection = false;
};

// The one HTTP connection holder of a run, on libcurl's multi interface:
// every request of the run shares its connection cache, so consecutive
// requests to the same host share one kept-alive connection, and up to
// `max_in_flight` requests can run at once. Only http and https are spoken,
// redirects are not followed and certificates are always verified: against
// one store, read once for the run from the CA file and directory libcurl
// would read for each connection. New TLS connections resume the session of
// an earlier one. Proxy variables apply as libcurl reads them.
class HttpClient {
 public:
  // Creates the client, or fails with a line saying why libcurl could not
  // be set up.
  static std::expected<HttpClient, std::string> create(const HttpOptions& options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and returns the status and body of any answer,
  // whatever the status; fails only when no complete answer was read.
  // Requests submitted before go on meanwhile.
  HttpResult perform(const HttpRequest& request);

  // Sends a POST with the body as given; as perform().
  HttpResult post(std::string_view url, const HttpHeaders& headers, std::string_view body);

  // Starts the request in the background (queued while `max_in_flight`
  // are running); its result comes back from next_completed().
  void submit(const HttpRequest& request, std::uint64_t tag);

  // Returns the next submitted request to complete, waiting at most
  // `limit`; nothing when none completed by then or none is pending.
  std::optional<HttpCompletion> next_completed(std::chrono::milliseconds limit);

  // Drops every submitted request that has not been handed back yet.
  void abandon();

  // Drops the submitted request of `tag`, closing its connection if it was
  // on its way; it is never handed back.
  void cancel(std::uint64_t tag);

  const HttpOptions& options() const;

  // Returns how many rounds of work the client has gone through: each moves
  // every running request on and then waits for the answer being waited
  // for. A count that grows with the time waited, not with the answers,
  // would be a client spinning.
  std::uint64_t rounds() const;

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace tarvik
