#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/records.hpp"
#include "cloudiq/cloudiq_service.hpp"

namespace tarvik::testing {

// The data set and routes are shared with the sample API of `make demo`.
using cloudiq::CloudIqService;
using cloudiq::to_json;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;

  // Returns the value of the first header of that name (any case), or "".
  std::string header(const std::string& name) const;
};

// A canned answer that replaces the normal route.
struct Reply {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the headers and half the body, then closes the connection.
  bool drop_mid_body = false;
  // Sent besides Content-Type, such as Retry-After.
  httplib::Headers headers = {};
  // Answers only this many requests, after which the route answers as
  // before; 0 answers every request.
  std::size_t times = 0;
  // Replaces each "{credentials}" in `body` by what the API was sent: this
  // request's Authorization header and the last sign-in's Authorization
  // header, Basic credential (decoded) and form body.
  bool echo_credentials = false;
  // Sends this many filler bytes as the body instead of `body`, a piece at
  // a time, so that a huge answer costs the server no memory.
  std::size_t streamed_size = 0;
  // Breaks the connection instead of answering, as a proxy that drops it
  // would: nothing of an answer is sent.
  bool reset = false;
};

// A listing route that pages the way a faulty API might.
struct Paging {
  enum class Mode {
    IgnoresPage,  // answers page 1 whatever page is asked for
    Capped,       // hands out at most `cap` items a page, with the true TotalHits unless `hides_total`
    Endless,      // hands out full pages of new ids ({"Id":n} items) without end
    // Lists ids 1 to `total_hits` ({"Id":n} items), but in the first
    // `shifted_passes` readings (each starting at page 1) every later page
    // starts early, by one item in the first reading, two in the second and
    // so on, as when an item is added while each reading goes on. With
    // `removes`, the first item is removed after page 1 of each of those
    // readings instead: later pages start one item late and announce one
    // item less, and every later reading lists what is left.
    Shifting,
  };
  Mode mode = Mode::IgnoresPage;
  std::size_t cap = 50;
  // The TotalHits an endless listing announces; left out when unset.
  std::optional<std::uint64_t> total_hits = std::nullopt;
  // A query parameter ("Name=value") that limits the paging to the requests
  // carrying it; empty for every request to the path.
  std::string only_with = {};
  std::size_t shifted_passes = 1;
  bool hides_total = false;
  bool removes = false;
  // More members of every item a shifting listing hands out, such as
  // R"("CustomerTenant":{"Id":2})".
  std::string members = {};
  // Readings begun so far (requests for page 1); kept by the server.
  std::size_t passes_seen = 0;
};

// What the server does with a write (a PUT or POST to a path other than
// the sign-in's) instead of answering it plainly.
struct WriteFault {
  enum class Kind {
    Refuse,                // not made: a POST answered IsSuccessful false, a PUT 400, with the reason below
    FailBefore,            // not made: answered 500
    FailAfter,             // made, then answered 500
    DropAfterApplying,     // made, then the connection broken before any answer
    TimeOutAfterApplying,  // made, then the answer held back for `delay`, past the client's time-out
  };
  Kind kind = Kind::Refuse;
  // Writes it spoils, after which writes to the path are answered plainly;
  // 0 spoils every one.
  std::size_t times = 1;
  std::chrono::milliseconds delay{3000};
  std::string reason_code = "SeatCountNotAllowed";
  std::string description = "The seat count cannot be lowered now.";
};

// A fair-use limit on GET requests: a token bucket that holds up to `depth`
// requests and refills at `per_second`; a GET that finds it empty is
// answered 429 with Retry-After.
struct RateLimit {
  double per_second = 100;
  double depth = 20;
  std::string retry_after = "1";
  // What the bucket's refill is measured against; tests may pin it.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

// The fake Cloud-iQ API on a loopback port picked by the system, running in
// its own thread from construction to destruction. It records every request
// and counts the connections it accepts.
class FakeServer {
 public:
  enum class Transport { Http, Https };

  // Connections served at once by default: each kept-alive connection
  // holds a thread, and a client with 32 requests in flight opens up to
  // 32; one beyond the pool waits for a thread until another connection
  // closes.
  static constexpr std::size_t k_threads = 40;

  // Starts serving and returns once the server accepts connections, with
  // `threads` connections served at once. With Https it uses a self-signed
  // certificate for 127.0.0.1 made for this test run (see ca_file()).
  explicit FakeServer(Transport transport = Transport::Http, std::size_t threads = k_threads);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Returns "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string base_url() const;
  CloudIqService& service() { return service_; }

  // Answers requests to `target` with `reply` instead of the data set.
  // `target` is either a path (all queries) or a path and query, which
  // wins over a path.
  void set_reply(const std::string& target, Reply reply);
  void clear_replies();

  // Pages the listing at `path` as `paging` says instead of the data set
  // (a reply set for a request still wins).
  void set_paging(const std::string& path, Paging paging);

  // Makes the API die once `answered` requests to `path` were answered:
  // every later request, to any path, gets `no_answer` (typically a delay
  // beyond the client's time-out, or a dropped connection).
  void die_after(const std::string& path, std::size_t answered, Reply no_answer);

  // Spoils the writes to `path` as `fault` says.
  void set_write_fault(const std::string& path, WriteFault fault);
  // Calls `hook` with every request before it is answered, outside the
  // server's lock, so that it may change the data set (as someone working
  // in the portal would) or the run (a signal).
  void set_before_answer(std::function<void(const httplib::Request&)> hook);
  // Returns how many writes to `path` changed the data set.
  std::size_t applied(const std::string& path) const { return service_.applied(path); }

  // Waits `delay` before answering requests to `target` (matched as in
  // set_reply) from the data set or by the expiring tokens.
  void set_delay(const std::string& target, std::chrono::milliseconds delay);

  // Waits `latency` before answering every request (a sign-in too), on top
  // of any reply delay (cut short when the server stops), as a distant API
  // would.
  void set_latency(std::chrono::milliseconds latency);

  // Limits the GET requests as `limit` says from now on, its bucket full;
  // nothing lifts the limit.
  void set_rate_limit(std::optional<RateLimit> limit);
  // Returns how many requests the rate limit refused.
  std::size_t refused() const;

  // Hands out a new token at every sign-in, announced to last `lifetime` on
  // a clock of the server's own that moves `per_request` at every other
  // request; a token past its time is refused with 401. The first token is
  // the data set's own (CloudIqService::set_token), the later ones
  // "expiring-2" and so on. With `refuse_renewal` only the first sign-in
  // succeeds.
  void set_expiring_tokens(std::chrono::seconds lifetime, std::chrono::seconds per_request,
                           bool refuse_renewal = false);
  // Answers every sign-in after the first of set_expiring_tokens with
  // `reply` (its status and body).
  void set_renewal_reply(Reply reply);
  // Returns how far the server's own clock has moved.
  std::chrono::seconds elapsed() const;

  // Keeps an idle connection open this long (1 s unless set); takes effect
  // for connections accepted after the call.
  void set_keep_alive(std::chrono::seconds timeout);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;
  // Returns the most requests the server was answering at one time.
  std::size_t most_at_once() const;

  // The PEM certificate of the Https server, to trust through
  // HttpOptions::ca_file.
  static std::string ca_file();
  // The private key of that certificate, for other test servers to use.
  static std::string key_file();

 private:
  struct Death {
    std::string path;
    std::size_t answered = 0;  // requests to path answered before the API dies
    Reply no_answer;
    std::size_t seen = 0;  // requests to path so far
  };

  void dispatch(const httplib::Request& request, httplib::Response& response);
  // Takes a token for the request from the rate limit's bucket, if there is
  // one; returns false when the bucket is empty. Called with mutex_ held.
  bool take_token(const httplib::Request& request);
  void serve_paging(const httplib::Request& request, httplib::Response& response, const Paging& paging);
  void wait_unless_stopping(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  CloudIqService service_;
  std::string scheme_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, Paging> pagings_;
  std::optional<Death> death_;
  struct ExpiringTokens {
    std::chrono::seconds lifetime;
    std::chrono::seconds per_request;
    bool refuse_renewal = false;
    std::map<std::string, std::chrono::seconds> issued;  // token → when
    std::optional<Reply> renewal_reply = std::nullopt;
  };
  std::optional<ExpiringTokens> expiring_;
  std::atomic<std::chrono::seconds::rep> elapsed_{0};
  // Answers a request as the expiring tokens say; returns the request to
  // serve on, carrying the data set's own token, or nothing when answered.
  std::optional<httplib::Request> check_token(const httplib::Request& request, httplib::Response& response);
  struct Bucket {
    RateLimit limit;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
  };
  std::optional<Bucket> bucket_;
  std::size_t refused_ = 0;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, WriteFault> write_faults_;
  std::function<void(const httplib::Request&)> before_answer_;
  // Answers a write as `fault` says.
  void spoil_write(const httplib::Request& request, httplib::Response& response, const WriteFault& fault);
  std::size_t answering_ = 0;
  std::size_t most_at_once_ = 0;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::chrono::milliseconds::rep> latency_ms_{0};
};

}  // namespace tarvik::testing
