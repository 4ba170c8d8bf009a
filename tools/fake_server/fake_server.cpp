/*
 * Runs an HTTP or HTTPS server on a loopback port in its own thread and funnels GET, POST and PUT
 * requests into dispatch(). There the expiring tokens, when set, may answer a request or swap its
 * token. Next, with mutex_ held, one override is chosen in a fixed order: rate limit, death, write
 * fault, canned reply, paging, delay. The choice is copied and carried out after the lock is
 * released, and without an override that answers, service_ does. Setters take the same mutex_, so
 * tests can change the rules between requests, and waits end early once stopping_ is set.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string_view>

namespace tarvik::testing {

namespace {

// Makes a self-signed certificate for 127.0.0.1 once per test run and
// removes it at exit.
class Certificate {
 public:
  Certificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-cert-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and dir_
    // can be taken from it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a directory for the certificate");
    dir_ = pattern;
    // Clients that connect to an address check it against the IP entry of subjectAltName, not the
    // common name, so both are given. -nodes leaves the key without a passphrase, which the server
    // could not be asked for.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        key_file() + "' -out '" + cert_file() + "' >/dev/null 2>&1";
    // A shell that cannot find openssl returns a non-zero status too, so a missing tool ends here
    // as well as a failed run.
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make a test certificate");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would terminate the process.
  ~Certificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would share the directory, and the first of the two destroyed would delete the files
  // under the other.
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

// Built on the first call, so a run that uses neither Https nor the certificate's files never
// starts openssl. Concurrent first calls wait for the one that builds it, and if the constructor
// throws, the next call tries again.
const Certificate& certificate() {
  static const Certificate made;
  return made;
}

// The server's connection queue: one task per accepted connection, so
// counting tasks counts connections.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  // `count` is held by reference and must outlive the queue.
  CountingTaskQueue(std::atomic<std::size_t>& count, std::size_t threads) : count_(count), pool_(threads) {}
  void enqueue(std::function<void()> task) override {
    // Counted before a pool thread picks the task up, so a connection still waiting for a thread
    // is included.
    ++count_;
    pool_.enqueue(std::move(task));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::size_t>& count_;
  httplib::ThreadPool pool_;
};

// Gathers six bits per character and emits a byte whenever eight or more are pending. "TWE=" gives
// 19, 22 and 4: after W twelve bits are held and 1238 >> 4 is 77 ('M'), after E ten are held and
// the next byte is 97 ('a'). The two bits left over are dropped.
std::string base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = alphabet.find(c);
    // Padding ends the text, and so does a character outside the alphabet; what was decoded up to
    // there is returned.
    if (value == std::string_view::npos) break;
    // Bits already emitted stay above the pending ones and eventually fall off the top of the
    // unsigned value, while the 0xFF mask below keeps them out of later bytes.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return bytes;
}

// What a careless API might quote back: the request's Authorization header
// and everything the last sign-in carried.
std::string credentials_echo(const httplib::Request& request, const std::vector<RecordedRequest>& requests) {
  std::string echo = "Authorization: " + request.get_header_value("Authorization");
  // Searches from the back, so after a renewal the latest sign-in is quoted and not the first. The
  // target is compared whole: one with a query would not match.
  const auto sign_in = std::find_if(requests.rbegin(), requests.rend(), [](const RecordedRequest& recorded) {
    return recorded.method == "POST" && recorded.target == "/api/v1/connect/token";
  });
  if (sign_in != requests.rend()) {
    const std::string basic = sign_in->header("Authorization");
    const std::string_view prefix = "Basic ";
    echo += " | sign-in: " + basic;
    if (basic.starts_with(prefix))
      echo += " | Basic: " + base64_decode(std::string_view(basic).substr(prefix.size()));
    echo += " | form: " + sign_in->body;
  }
  return echo;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again and the loop ends. `from` must not be empty, as an empty text is found at every position.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An empty condition matches any request. "Name" without '=' expects an empty value, and a
// parameter missing from the request does not equal even that.
bool carries(const httplib::Request& request, const std::string& name_value) {
  if (name_value.empty()) return true;
  const std::size_t equals = name_value.find('=');
  const std::string name = name_value.substr(0, equals);
  const std::string value = equals == std::string::npos ? std::string() : name_value.substr(equals + 1);
  return cloudiq::query_param(request, name) == value;
}

// Falls back when the parameter is missing, does not start with a number or is too large for the
// type. stoull stops at the first character that is not a digit, so "12abc" reads as 12.
std::uint64_t number_param(const httplib::Request& request, const char* name, std::uint64_t fallback) {
  const auto param = cloudiq::query_param(request, name);
  if (!param) return fallback;
  try {
    return std::stoull(*param);
  } catch (const std::exception&) {
    return fallback;
  }
}

void set_param(httplib::Request& request, const std::string& name, const std::string& value) {
  cloudiq::set_query_param(request, name, value);
}

// Finds the descriptor of the connection a request came on and breaks it:
// the peer reads a reset (or an end) before any answer.
void break_connection(const httplib::Request& request) {
  // Both ports are needed to pick the socket. With the server on 40000 and a client on 51000, the
  // server's other connections share 40000 but differ in the peer, and the client's own end, if it
  // lives in this process, has the two ports the other way round.
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // Closed numbers and descriptors that are not sockets fail getsockname. The listening socket
    // has the right local port but no peer, so getpeername rules it out.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        static_cast<int>(ntohs(local.sin_port)) != request.local_port ||
        static_cast<int>(ntohs(peer.sin_port)) != request.remote_port) {
      continue;
    }
    // Lingering for zero seconds turns the later close into a reset. The descriptor is shut down
    // but not closed here, because httplib still owns it: closing it would free the number for
    // another connection while httplib goes on using it.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

FakeServer::FakeServer(Transport transport, std::size_t threads) {
  if (transport == Transport::Https) {
    const Certificate& made = certificate();
    server_ = std::make_unique<httplib::SSLServer>(made.cert_file().c_str(), made.key_file().c_str());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("the fake server could not be set up");

  // httplib takes ownership of the raw pointer. The captured `this` stays valid because the
  // destructor joins the listening thread before members go away.
  server_->new_task_queue = [this, threads] { return new CountingTaskQueue(connections_, threads); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  // With a low maximum the server itself would close busy connections, and connections() would
  // also count the ones clients had to reopen.
  server_->set_keep_alive_max_count(100000);
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  // The pattern matches every path, so routing is left to dispatch() and service_.
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);

  // Bound before the thread starts, so port_ is fixed by the time requests arrive and base_url()
  // can read it without the lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake server could not bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });

  // If listening fails, is_running() never turns true, so the wait has a limit. The thread must be
  // joined before the throw: the destructor does not run for a half-built object, and destroying a
  // joinable std::thread terminates the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server_->stop();
      thread_.join();
      throw std::runtime_error("the fake server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() {
  {
    // Set under the lock so that a waiter between testing stopping_ and going to sleep cannot miss
    // the notification below.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Waiters are woken before the join, because the listening thread ends only after its handlers
  // return, and one in a long delay would hold it up.
  stopping_changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeServer::base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

// A second call for the same target replaces the reply together with what was left of its `times`.
void FakeServer::set_reply(const std::string& target, Reply reply) {
  const std::lock_guard lock(mutex_);
  replies_[target] = std::move(reply);
}

// Paging, write faults, delays and a pending death stay in force.
void FakeServer::clear_replies() {
  const std::lock_guard lock(mutex_);
  replies_.clear();
}

void FakeServer::set_paging(const std::string& path, Paging paging) {
  const std::lock_guard lock(mutex_);
  pagings_[path] = std::move(paging);
}

// Counting starts anew with each call, so earlier requests to `path` do not count, and 0 makes the
// API dead from the next request on.
void FakeServer::die_after(const std::string& path, std::size_t answered, Reply no_answer) {
  const std::lock_guard lock(mutex_);
  death_ = Death{.path = path, .answered = answered, .no_answer = std::move(no_answer)};
}

// A delay of zero set for a path and query exempts that query from a longer delay set for the
// path.
void FakeServer::set_delay(const std::string& target, std::chrono::milliseconds delay) {
  const std::lock_guard lock(mutex_);
  delays_[target] = delay;
}

void FakeServer::set_write_fault(const std::string& path, WriteFault fault) {
  const std::lock_guard lock(mutex_);
  write_faults_[path] = std::move(fault);
}

// An empty function removes the hook.
void FakeServer::set_before_answer(std::function<void(const httplib::Request&)> hook) {
  const std::lock_guard lock(mutex_);
  before_answer_ = std::move(hook);
}

// Called without mutex_ held. Whether the write is made depends on whether service_.handle() runs,
// whatever the client is told.
void FakeServer::spoil_write(const httplib::Request& request, httplib::Response& response,
                             const WriteFault& fault) {
  switch (fault.kind) {
    case WriteFault::Kind::Refuse: {
      // Both texts go into the JSON as they are, so quotes or backslashes in them must already be
      // escaped.
      const std::string reason = "\"ErrorReasonCode\":\"" + fault.reason_code + "\",\"ErrorDescription\":\"" +
                                 fault.description + "\"";
      if (request.method == "POST") {
        response.status = 200;
        response.set_content("{\"IsSuccessful\":false," + reason + "}", "application/json");
      } else {
        response.status = 400;
        response.set_content("{" + reason + "}", "application/json");
      }
      return;
    }
    case WriteFault::Kind::FailBefore:
      response.status = 500;
      response.set_content(R"({"Message":"An error has occurred."})", "application/json");
      return;
    case WriteFault::Kind::FailAfter:
      // Makes the write and fills in the normal answer, whose status and body are then
      // overwritten.
      service_.handle(request, response);
      response.status = 500;
      response.set_content(R"({"Message":"An error has occurred."})", "application/json");
      return;
    case WriteFault::Kind::DropAfterApplying: {
      // The service needs a response to fill, but its answer must not reach the client, so it goes
      // into one that is thrown away.
      httplib::Response discarded;
      service_.handle(request, discarded);
      break_connection(request);
      return;
    }
    case WriteFault::Kind::TimeOutAfterApplying:
      // The write comes before the wait, so a client that gives up meanwhile has still changed the
      // data set.
      service_.handle(request, response);
      wait_unless_stopping(fault.delay);
      return;
  }
}

void FakeServer::set_latency(std::chrono::milliseconds latency) { latency_ms_ = latency.count(); }

void FakeServer::set_keep_alive(std::chrono::seconds timeout) {
  server_->set_keep_alive_timeout(timeout.count());
}

// The limit's clock is called with mutex_ held, here and in take_token(), so it must not call back
// into methods of this class that lock.
void FakeServer::set_rate_limit(std::optional<RateLimit> limit) {
  const std::lock_guard lock(mutex_);
  if (!limit) {
    bucket_.reset();
    return;
  }
  // The time and depth are read before the limit is moved into the bucket; afterwards `limit` is a
  // moved-from object.
  const auto now = limit->clock();
  const double depth = limit->depth;
  bucket_ = Bucket{std::move(*limit), depth, now};
}

std::size_t FakeServer::refused() const {
  const std::lock_guard lock(mutex_);
  return refused_;
}

// Returns a copy, so a test can walk through it while the server goes on recording.
std::vector<RecordedRequest> FakeServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::connections() const { return connections_; }

std::size_t FakeServer::most_at_once() const {
  const std::lock_guard lock(mutex_);
  return most_at_once_;
}

std::string FakeServer::ca_file() { return certificate().cert_file(); }

std::string FakeServer::key_file() { return certificate().key_file(); }

// The caller must not hold mutex_. The wait releases it while sleeping, so other requests go on,
// and it returns at once when the server is already stopping.
void FakeServer::wait_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

// Refills by the time passed, then takes one token. At 100 per second, a bucket holding 0.5 gains
// 1 in 10 ms, and the request leaves 0.5 behind. Requests other than GET pass without taking
// anything.
bool FakeServer::take_token(const httplib::Request& request) {
  if (!bucket_ || request.method != "GET") return true;
  Bucket& bucket = *bucket_;
  const auto now = bucket.limit.clock();
  // A replaced clock may step back; the lower bound keeps that from draining the bucket.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - bucket.refilled).count());
  bucket.tokens = std::min(bucket.limit.depth, bucket.tokens + elapsed * bucket.limit.per_second);
  // Moved on even when the request is then refused: the time is already credited in `tokens`,
  // fractions included, and must not count twice.
  bucket.refilled = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

// Forgets tokens issued under an earlier call, so the next sign-in counts as the first again, but
// leaves the server's clock where it is.
void FakeServer::set_expiring_tokens(std::chrono::seconds lifetime, std::chrono::seconds per_request,
                                     bool refuse_renewal) {
  const std::lock_guard lock(mutex_);
  expiring_ = ExpiringTokens{lifetime, per_request, refuse_renewal, {}};
}

// Has no effect unless set_expiring_tokens() came before, and a later call to that drops the
// reply.
void FakeServer::set_renewal_reply(Reply reply) {
  const std::lock_guard lock(mutex_);
  if (expiring_) expiring_->renewal_reply = std::move(reply);
}

std::chrono::seconds FakeServer::elapsed() const { return std::chrono::seconds(elapsed_.load()); }

std::optional<httplib::Request> FakeServer::check_token(const httplib::Request& request,
                                                        httplib::Response& response) {
  // Held for the whole check, so simultaneous sign-ins get different tokens and each request moves
  // the clock in turn.
  const std::lock_guard lock(mutex_);
  if (!expiring_) return request;
  const std::chrono::seconds now(elapsed_.load());
  if (request.method == "POST") {
    // Requests answered in this method are recorded here, since dispatch() records only those that
    // go on.
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers, request.body});
    // An empty `issued` marks the first sign-in, which therefore succeeds under either setting. A
    // renewal reply wins over refuse_renewal.
    if (expiring_->renewal_reply && !expiring_->issued.empty()) {
      response.status = expiring_->renewal_reply->status;
      response.set_content(expiring_->renewal_reply->body, expiring_->renewal_reply->content_type);
      return std::nullopt;
    }
    if (expiring_->refuse_renewal && !expiring_->issued.empty()) {
      response.status = 401;
      response.set_content(R"({"error":"invalid_grant"})", "application/json");
      return std::nullopt;
    }
    // Tokens are never removed from `issued`, so its size numbers them: with one issued, the next
    // is "expiring-2".
    const std::string token = expiring_->issued.empty()
                                  ? service_.token()
                                  : "expiring-" + std::to_string(expiring_->issued.size() + 1);
    expiring_->issued[token] = now;
    response.set_content("{\"access_token\":\"" + token +
                             "\",\"expires_in\":" + std::to_string(expiring_->lifetime.count()) + "}",
                         "application/json");
    return std::nullopt;
  }
  elapsed_ += expiring_->per_request.count();
  const std::string bearer = request.get_header_value("Authorization");
  // Skips the seven characters of "Bearer ". The bound keeps substr from throwing on a shorter
  // header, which then yields an empty token.
  const auto issued = expiring_->issued.find(bearer.substr(std::min<std::size_t>(bearer.size(), 7)));
  // `now` was read before this request moved the clock, so its own step is added. With a lifetime
  // of 60 s and 20 s per request, a token issued at 0 serves the requests that start at 0, 20 and
  // 40, and is refused at 60, as 60 < 80.
  if (issued == expiring_->issued.end() ||
      issued->second + expiring_->lifetime < now + expiring_->per_request) {
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers, request.body});
    response.status = 401;
    response.set_content(R"({"error":"token expired"})", "application/json");
    return std::nullopt;
  }
  // The service is to see its own token, not a later one such as "expiring-2". The headers can
  // hold a name twice, so the old entry is erased first and not just added to.
  httplib::Request authorized = request;
  authorized.headers.erase("Authorization");
  authorized.headers.emplace("Authorization", "Bearer " + service_.token());
  return authorized;
}

void FakeServer::dispatch(const httplib::Request& original, httplib::Response& response) {
  std::function<void(const httplib::Request&)> hook;
  {
    const std::lock_guard lock(mutex_);
    // Copied so that it runs unlocked: a hook that calls a setter would otherwise deadlock on
    // mutex_.
    hook = before_answer_;
  }
  if (hook) hook(original);
  const auto wait_latency = [this] {
    if (const std::chrono::milliseconds latency{latency_ms_.load()}; latency.count() > 0) {
      wait_unless_stopping(latency);
    }
  };
  const std::optional<httplib::Request> checked = check_token(original, response);
  if (!checked) {
    // A sign-in, or a token refused, by the expiring tokens is as far away
    // as any other answer, and waits what its path is set to.
    std::chrono::milliseconds delay{0};
    {
      const std::lock_guard lock(mutex_);
      auto delayed = delays_.find(original.target);
      if (delayed == delays_.end()) delayed = delays_.find(original.path);
      if (delayed != delays_.end()) delay = delayed->second;
    }
    wait_latency();
    if (delay.count() > 0) wait_unless_stopping(delay);
    return;
  }
  const httplib::Request& request = *checked;
  std::optional<Reply> reply;
  std::optional<Paging> paging;
  std::optional<WriteFault> fault;
  std::chrono::milliseconds delay{0};
  {
    // Recording, choosing and counting down happen under one lock, so two simultaneous requests
    // cannot both use up the last of a rule's `times`.
    const std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers, request.body});
    // The count includes this request, and the guard declared after this block takes it off again.
    most_at_once_ = std::max(most_at_once_, ++answering_);
    // Looks for the path with its query first and then for the path alone; the result may still be
    // end().
    const auto matching = [&](auto& by_target) {
      const auto exact = by_target.find(request.target);
      return exact != by_target.end() ? exact : by_target.find(request.path);
    };
    // Tested first, so a request refused by the limit uses up no write fault, reply or page
    // reading.
    if (!take_token(request)) {
      ++refused_;
      reply = Reply{.status = 429,
                    .body = R"({"Message":"Too many requests"})",
                    .headers = {{"Retry-After", bucket_->limit.retry_after}}};
    } else if (death_ && death_->seen >= death_->answered) {
      reply = death_->no_answer;
    } else if (auto spoiled = write_faults_.find(request.path);
               spoiled != write_faults_.end() && (request.method == "PUT" || request.method == "POST")) {
      // Copied before the countdown, because erasing the entry invalidates the iterator. A `times`
      // of 0 skips the countdown, so that fault stays.
      fault = spoiled->second;
      if (spoiled->second.times > 0 && --spoiled->second.times == 0) write_faults_.erase(spoiled);
    } else if (auto found = matching(replies_); found != replies_.end()) {
      reply = found->second;
      if (found->second.times > 0 && --found->second.times == 0) replies_.erase(found);
    } else if (auto rule = pagings_.find(request.path);
               rule != pagings_.end() && carries(request, rule->second.only_with)) {
      // Counted before the copy is taken, so serve_paging() sees 1 throughout the first reading.
      // It relies on this for page 1.
      if (number_param(request, "Page", 1) == 1) ++rule->second.passes_seen;
      paging = rule->second;
    } else if (auto delayed = matching(delays_); delayed != delays_.end()) {
      delay = delayed->second;
    }
    // Counted after the test above: with `answered` at 2, the first two requests see 0 and 1 and
    // pass, and the third sees 2 and gets no_answer.
    if (death_ && request.path == death_->path) ++death_->seen;
    // Needs the lock, as it reads requests_, which by now ends with this very request.
    if (reply && reply->echo_credentials)
      replace_all(reply->body, "{credentials}", credentials_echo(request, requests_));
  }
  // Lowers the count on each way out of dispatch(), exceptions included. Its destructor locks
  // mutex_, so it is declared only after the block above has released it.
  struct Answered {
    FakeServer& server;
    ~Answered() {
      const std::lock_guard lock(server.mutex_);
      --server.answering_;
    }
  } answered{*this};
  wait_latency();
  if (paging) {
    serve_paging(request, response, *paging);
    return;
  }
  if (fault) {
    spoil_write(request, response, *fault);
    return;
  }
  if (!reply) {
    if (delay.count() > 0) wait_unless_stopping(delay);
    service_.handle(request, response);
    return;
  }

  if (reply->delay.count() > 0) wait_unless_stopping(reply->delay);
  // Tested after the delay, so a reply can both hang and then break.
  if (reply->reset) {
    break_connection(request);
    return;
  }
  response.status = reply->status;
  for (const auto& [name, value] : reply->headers) response.set_header(name, value);
  if (reply->streamed_size > 0) {
    // httplib announces the full size and calls the provider with the bytes still to go until they
    // are sent. For 150000 bytes the pieces are 65536, 65536 and 18928, cut from one shared
    // filler.
    response.set_content_provider(reply->streamed_size, reply->content_type,
                                  [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    static const std::string filler(std::size_t{64} << 10, ' ');
                                    return sink.write(filler.data(), std::min(length, filler.size()));
                                  });
    return;
  }
  if (!reply->drop_mid_body) {
    response.set_content(reply->body, reply->content_type);
    return;
  }
  // Promise the whole body, send half of it, then give up: the server
  // closes the connection.
  response.set_content_provider(reply->body.size(), reply->content_type,
                                [body = reply->body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                  // `body` is the lambda's own copy, because httplib calls it
                                  // after dispatch() has returned and `reply` is gone.
                                  sink.write(body.data(), body.size() / 2);
                                  return false;
                                });
}

// Works on the caller's copy of the rule, without the lock. The first two modes change the query
// and let service_ answer; the other two build the listing from numbers alone.
void FakeServer::serve_paging(const httplib::Request& request, httplib::Response& response,
                              const Paging& paging) {
  httplib::Request changed = request;
  switch (paging.mode) {
    case Paging::Mode::IgnoresPage:
      set_param(changed, "Page", "1");
      return service_.handle(changed, response);
    case Paging::Mode::Capped:
      // A request for 100 items with a cap of 50 becomes one for 50, while one for 20 stays. The
      // page number is passed on as it is, so page 2 then means the second 50.
      set_param(changed, "PageSize",
                std::to_string(std::min<std::uint64_t>(number_param(request, "PageSize", 100), paging.cap)));
      service_.handle(changed, response);
      if (paging.hides_total) {
        // Matches the member with the comma before it, so the JSON stays valid once it is cut out.
        static const std::regex total(R"(,"TotalHits":\d+)");
        response.body = std::regex_replace(response.body, total, "");
      }
      return;
    case Paging::Mode::Shifting: {
      const std::uint64_t size = number_param(request, "PageSize", 100);
      const std::uint64_t page = number_param(request, "Page", 1);
      std::uint64_t total = paging.total_hits.value_or(0);
      std::uint64_t first = (page - 1) * size + 1;
      // Page 2 at size 3 normally starts at id 4. In the first shifted reading it starts at 3, so
      // id 3 is handed out twice; the step back is bounded so that no page starts before 1.
      const bool shifted = paging.passes_seen <= paging.shifted_passes;
      // With 10 ids, size 3 and one shifted pass, page 1 lists 1 to 3 of 10, then page 2 lists 5
      // to 7 of 9, so id 4 is missed. The next reading starts at 2. Page 1 has already been
      // counted in passes_seen, so subtracting 1 there cannot wrap below zero.
      if (paging.removes) {
        // Items 1 to `removed` are gone.
        const std::uint64_t removed = std::min<std::uint64_t>(
            total, shifted ? paging.passes_seen - (page == 1 ? 1 : 0) : paging.shifted_passes);
        first += removed;
        total -= removed;
      } else if (page > 1 && shifted) {
        // Each shifted reading is one item further off than the one before.
        first -= std::min<std::uint64_t>(first - 1, paging.passes_seen);
      }
      // Taken from the unreduced total: removal drops the lowest ids and the rest keep their
      // numbers, so with one of 10 gone the last id is still 10.
      const std::uint64_t last = paging.total_hits.value_or(0);
      std::string body = "{\"Items\":[";
      for (std::uint64_t id = first; id < first + size && id <= last; ++id) {
        if (id > first) body += ',';
        body += "{\"Id\":" + std::to_string(id);
        // Inserted as raw JSON behind a comma, so `members` must be valid member text without a
        // leading comma.
        if (!paging.members.empty()) body += "," + paging.members;
        body += "}";
      }
      body += "],\"TotalHits\":" + std::to_string(total) + "}";
      response.status = 200;
      response.set_content(body, "application/json");
      return;
    }
    case Paging::Mode::Endless: {
      const std::uint64_t size = number_param(request, "PageSize", 100);
      // Page 3 at size 100 starts at id 201, so ids do not repeat from page to page. No page comes
      // up short, even past the announced total, so a client gets no end signal from the items
      // themselves.
      const std::uint64_t first = (number_param(request, "Page", 1) - 1) * size + 1;
      std::string body = "{\"Items\":[";
      for (std::uint64_t id = first; id < first + size; ++id) {
        if (id > first) body += ',';
        body += "{\"Id\":" + std::to_string(id) + "}";
      }
      body += "]";
      if (paging.total_hits) body += ",\"TotalHits\":" + std::to_string(*paging.total_hits);
      body += "}";
      response.status = 200;
      response.set_content(body, "application/json");
      return;
    }
  }
}

}  // namespace tarvik::testing
