#include "api/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "api/trust_store.hpp"
#include "build_settings.hpp"
#include "util/signal_handler.hpp"
#include "util/utf8.hpp"

namespace tarvik {

namespace {

std::expected<void, std::string> init_curl_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return std::unexpected(std::string("Could not initialise libcurl: ") + curl_easy_strerror(code));
  }
  return {};
}

const std::string k_user_agent = std::string("tarvik/") + build::version;

// The most a transfer reads from its connection at once (libcurl: 16 KiB).
constexpr long k_receive_buffer_size = 256 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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

// Whether a transfer failed because its connection went away under it.
// An HTTP/2 stream cut off with its connection ends in CURLE_PARTIAL_FILE
// ("was not closed cleanly"): before any answer, a broken connection too.
bool connection_broke(CURLcode code) {
  return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM || code == CURLE_PARTIAL_FILE;
}

}  // namespace

// One request on its way: its easy handle and everything libcurl reads
// from or writes into while it runs.
struct Transfer {
  CURL* handle = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::uint64_t tag = 0;
  std::string url;
  std::optional<std::string> post_body;
  std::string method;  // empty for GET and POST
  std::string received;
  std::optional<std::string> retry_after;
  // Set once the header block of the final (non-1xx) answer has ended, so
  // that a later failure is one of reading the body.
  bool headers_complete = false;
  long header_status = 0;
  bool out_of_memory = false;
  bool too_large = false;
  // errno of a socket that could not be opened, such as EMFILE.
  int socket_error = 0;
  std::size_t max_body_size = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    curl_slist_free_all(header_list);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > transfer->max_body_size - transfer->received.size()) {
      transfer->too_large = true;
      return 0;  // makes libcurl abort the transfer
    }
    try {
      // Room for the body the answer announces, so that a page is not
      // copied over and over as it grows; at most 1 MiB, so that a false
      // announcement costs little.
      if (transfer->received.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
          constexpr std::size_t k_largest_reservation = std::size_t{1} << 20;
          transfer->received.reserve(std::min(
              {static_cast<std::size_t>(announced), transfer->max_body_size, k_largest_reservation}));
        }
      }
      transfer->received.append(data, length);
    } catch (const std::bad_alloc&) {
      transfer->out_of_memory = true;
      return 0;
    }
    return length;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t opened =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (opened == CURL_SOCKET_BAD) static_cast<Transfer*>(user)->socket_error = errno;
    return opened;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      transfer->headers_complete = false;
      transfer->header_status = 0;
      transfer->retry_after.reset();
      const std::size_t space = line.find(' ');
      for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        transfer->header_status = transfer->header_status * 10 + (line[i] - '0');
        if (transfer->header_status > 999) break;
      }
    } else if (line == "\r\n" || line == "\n") {
      if (transfer->header_status < 100 || transfer->header_status >= 200) transfer->headers_complete = true;
    } else if (line.size() > 12 && equal_ignoring_case(line.substr(0, 12), "retry-after:")) {
      std::string_view value = line.substr(12);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      transfer->retry_after = std::string(value);
    }
    return length;
  }
};

struct QueuedRequest {
  std::uint64_t tag = 0;
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  bool fresh_connection = false;
  std::string method = {};
};

struct HttpClient::State {
  HttpOptions options;
  CURLM* multi = nullptr;
  // TLS sessions and resolved names, shared by every transfer so that a
  // new connection resumes the session of an earlier one. The run has one
  // thread (the resolver's threads do not touch it), so it needs no locks.
  CURLSH* share = nullptr;
  std::unique_ptr<TrustStore> trust;
  std::vector<std::unique_ptr<Transfer>> running;
  std::deque<QueuedRequest> queued;
  std::deque<HttpCompletion> completed;
  // Why the client broke down; every request from then on fails with it.
  std::optional<std::string> failure;
  // The terminating signals, held back from just before libcurl starts a
  // name resolver's thread (which takes the mask it starts with) until the
  // call that started it returns: that thread must never take them.
  std::optional<SignalsBlocked> resolving;

  static int on_resolver_start(void*, void*, void* state) {
    auto& self = *static_cast<State*>(state);
    if (!self.resolving) self.resolving.emplace();
    return 0;
  }

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (auto& transfer : running) curl_multi_remove_handle(multi, transfer->handle);
    running.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::expected<void, std::string> start(QueuedRequest request);
  HttpCompletion finish(Transfer& transfer, CURLcode code);
  void start_queued();
  void collect_done();
  void fail_all(std::string reason);
  // Moves the running requests on until one completes that `awaited`
  // names (any request when it names none), or `limit` has passed.
  void drive(std::chrono::milliseconds limit, std::optional<std::uint64_t> awaited = std::nullopt);
  bool holds_awaited(std::optional<std::uint64_t> awaited) const;

  // Rounds of libcurl's work so far, each followed by a wait unless a
  // completion the caller waits for is already there.
  std::uint64_t rounds = 0;
};

// Sets up one transfer and hands it to the multi handle. Long because every
// libcurl option of a request is set here, in one place.
std::expected<void, std::string> HttpClient::State::start(QueuedRequest request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->tag = request.tag;
  transfer->url = std::move(request.url);
  transfer->post_body = std::move(request.body);
  transfer->method = std::move(request.method);
  transfer->max_body_size = options.max_body_size;
  transfer->handle = curl_easy_init();
  if (transfer->handle == nullptr) return std::unexpected(std::string("could not create a transfer"));
  for (const std::string& header : request.headers) {
    curl_slist* extended = curl_slist_append(transfer->header_list, header.c_str());
    if (extended == nullptr) throw std::bad_alloc();
    transfer->header_list = extended;
  }

  CURL* h = transfer->handle;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_RESOLVER_START_FUNCTION, &State::on_resolver_start);
  set(CURLOPT_RESOLVER_START_DATA, this);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The run's one parsed store replaces the file and directory libcurl
  // would otherwise read for every new connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &TrustStore::install);
  set(CURLOPT_SSL_CTX_DATA, trust.get());
  set(CURLOPT_SHARE, share);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, k_user_agent.c_str());
  // Waits for a connection that can multiplex rather than opening another.
  if (options.max_in_flight > 1) set(CURLOPT_PIPEWAIT, 1L);
  // Reads whatever has arrived in one call: with libcurl's 16 KiB, a page
  // of 80 KB took five reads, each after a poll of its own.
  set(CURLOPT_BUFFERSIZE, k_receive_buffer_size);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, transfer.get());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, transfer.get());
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, transfer.get());
  if (request.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_URL, transfer->url.c_str());
  set(CURLOPT_HTTPHEADER, transfer->header_list);
  if (transfer->post_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->post_body->size()));
    set(CURLOPT_POSTFIELDS, transfer->post_body->data());
    if (!transfer->method.empty()) set(CURLOPT_CUSTOMREQUEST, transfer->method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  if (const CURLMcode added = curl_multi_add_handle(multi, h); added != CURLM_OK) {
    return std::unexpected(std::string(curl_multi_strerror(added)));
  }
  running.push_back(std::move(transfer));
  return {};
}

HttpCompletion HttpClient::State::finish(Transfer& t, CURLcode code) {
  HttpCompletion done{t.tag, HttpResponse{}};
  if (code != CURLE_OK && t.too_large) {
    done.result = std::unexpected(
        HttpError{HttpError::Kind::TooLarge,
                  "Response too large (over " + std::to_string(t.max_body_size >> 20) + " MiB)"});
  } else if (t.out_of_memory) {
    // Caught in the write callback, where it could not cross libcurl; every
    // run that runs out of memory ends the same way.
    throw std::bad_alloc();
  } else if (t.socket_error != 0) {
    done.result = std::unexpected(HttpError{
        HttpError::Kind::Local, std::string("Cannot open a connection: ") + std::strerror(t.socket_error)});
  } else if (code == CURLE_OUT_OF_MEMORY) {
    done.result = std::unexpected(HttpError{HttpError::Kind::Local, "Out of memory"});
  } else if (code != CURLE_OK) {
    std::string description =
        t.error_buffer[0] != '\0' ? one_line(t.error_buffer) : std::string(curl_easy_strerror(code));
    const auto kind = t.headers_complete ? HttpError::Kind::BodyUnreadable : HttpError::Kind::NotCompleted;
    done.result = std::unexpected(HttpError{kind, std::move(description),
                                            kind == HttpError::Kind::NotCompleted && connection_broke(code)});
  } else {
    long status = 0;
    if (const CURLcode read = curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
        read != CURLE_OK) {
      done.result = std::unexpected(HttpError{
          HttpError::Kind::Local, std::string("The HTTP client failed: ") + curl_easy_strerror(read)});
      return done;
    }
    std::string body = is_valid_utf8(t.received) ? std::move(t.received) : decode_utf8_lossy(t.received);
    done.result = HttpResponse{status, std::move(body), std::move(t.retry_after)};
  }
  return done;
}

void HttpClient::State::start_queued() {
  if (failure) return fail_all(*failure);
  while (!queued.empty() && running.size() < std::max<std::size_t>(options.max_in_flight, 1)) {
    QueuedRequest request = std::move(queued.front());
    queued.pop_front();
    const std::uint64_t tag = request.tag;
    if (auto started = start(std::move(request)); !started) {
      completed.push_back(
          {tag, std::unexpected(
                    HttpError{HttpError::Kind::Local, "could not start the request: " + started.error()})});
    }
  }
}

void HttpClient::State::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi, message->easy_handle);
    const auto found = std::find_if(running.begin(), running.end(), [&](const std::unique_ptr<Transfer>& t) {
      return t->handle == message->easy_handle;
    });
    if (found == running.end()) continue;
    completed.push_back(finish(**found, code));
    running.erase(found);
  }
}

// Hands back every request not yet handed back as failed for `reason`.
void HttpClient::State::fail_all(std::string reason) {
  const auto failed = [&](std::uint64_t tag) {
    completed.push_back({tag, std::unexpected(HttpError{HttpError::Kind::Local, reason})});
  };
  for (auto& transfer : running) {
    curl_multi_remove_handle(multi, transfer->handle);
    failed(transfer->tag);
  }
  running.clear();
  for (const QueuedRequest& request : queued) failed(request.tag);
  queued.clear();
  failure = std::move(reason);
}

bool HttpClient::State::holds_awaited(std::optional<std::uint64_t> awaited) const {
  if (!awaited) return !completed.empty();
  return std::ranges::any_of(completed, [&](const HttpCompletion& c) { return c.tag == *awaited; });
}

// Moves the running requests on, waiting at most `limit` for the awaited
// one. A completion of another request does not end the wait: perform()
// waits for its own request while the answers of submitted ones pile up,
// and returning at once for them would spin. Should libcurl fail to move
// them on, every request fails rather than wait for ever.
void HttpClient::State::drive(std::chrono::milliseconds limit, std::optional<std::uint64_t> awaited) {
  ++rounds;
  start_queued();
  int still_running = 0;
  // libcurl starts its name resolver's threads in here, with the signals
  // held back from on_resolver_start on; they are let through again after.
  const auto perform = [&] {
    const CURLMcode result = curl_multi_perform(multi, &still_running);
    resolving.reset();
    return result;
  };
  CURLMcode code = perform();
  if (code == CURLM_OK) {
    collect_done();
    // A request that waits for a free place goes on at the next round.
    const bool place_freed =
        !queued.empty() && running.size() < std::max<std::size_t>(options.max_in_flight, 1);
    if (holds_awaited(awaited) || running.empty() || place_freed) return;
    code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(limit.count()), nullptr);
  }
  if (code == CURLM_OK) code = perform();
  if (code != CURLM_OK) return fail_all(std::string("The HTTP client failed: ") + curl_multi_strerror(code));
  collect_done();
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const HttpOptions& options) {
  if (auto ready = init_curl_once(); !ready) return std::unexpected(ready.error());

  auto state = std::make_unique<State>();
  state->options = options;
  state->multi = curl_multi_init();
  if (state->multi == nullptr) return std::unexpected(std::string("Could not create the HTTP client"));
  const long connections = static_cast<long>(std::max<std::size_t>(options.max_in_flight, 1));
  CURLMcode code = curl_multi_setopt(state->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (code == CURLM_OK) code = curl_multi_setopt(state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  if (code == CURLM_OK) code = curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, connections);
  if (code != CURLM_OK) {
    return std::unexpected(std::string("Could not set up the HTTP client: ") + curl_multi_strerror(code));
  }
  state->share = curl_share_init();
  if (state->share == nullptr) return std::unexpected(std::string("Could not create the HTTP client"));
  CURLSHcode shared = curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (shared == CURLSHE_OK) shared = curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (shared != CURLSHE_OK) {
    return std::unexpected(std::string("Could not set up the HTTP client: ") + curl_share_strerror(shared));
  }
  auto [ca_file, ca_path] = built_in_trust();
  if (!options.ca_file.empty()) ca_file = options.ca_file;
  state->trust = std::make_unique<TrustStore>(std::move(ca_file), std::move(ca_path));
  return HttpClient(std::move(state));
}

HttpResult HttpClient::post(std::string_view url, const HttpHeaders& headers, std::string_view body) {
  return perform({.url = url, .headers = headers, .body = body});
}

void HttpClient::submit(const HttpRequest& request, std::uint64_t tag) {
  QueuedRequest queued{tag,          std::string(request.url), request.headers,
                       std::nullopt, request.fresh_connection, std::string(request.method)};
  if (request.body) queued.body = std::string(*request.body);
  state_->queued.push_back(std::move(queued));
  state_->start_queued();
}

std::optional<HttpCompletion> HttpClient::next_completed(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (s.completed.empty() && (!s.running.empty() || !s.queued.empty())) s.drive(limit);
  if (s.completed.empty()) return std::nullopt;
  HttpCompletion done = std::move(s.completed.front());
  s.completed.pop_front();
  return done;
}

void HttpClient::abandon() {
  State& s = *state_;
  for (auto& transfer : s.running) curl_multi_remove_handle(s.multi, transfer->handle);
  s.running.clear();
  s.queued.clear();
  s.completed.clear();
}

void HttpClient::cancel(std::uint64_t tag) {
  State& s = *state_;
  const auto running =
      std::ranges::find_if(s.running, [&](const auto& transfer) { return transfer->tag == tag; });
  if (running != s.running.end()) {
    curl_multi_remove_handle(s.multi, (*running)->handle);
    s.running.erase(running);
  }
  std::erase_if(s.queued, [&](const QueuedRequest& request) { return request.tag == tag; });
  std::erase_if(s.completed, [&](const HttpCompletion& completion) { return completion.tag == tag; });
}

const HttpOptions& HttpClient::options() const { return state_->options; }

std::uint64_t HttpClient::rounds() const { return state_ ? state_->rounds : 0; }

HttpResult HttpClient::perform(const HttpRequest& request) {
  if (!state_) {
    return std::unexpected(HttpError{HttpError::Kind::NotCompleted, "the HTTP client is no longer usable"});
  }
  State& s = *state_;
  // A tag of its own that no caller of submit() uses.
  constexpr std::uint64_t k_perform_tag = ~std::uint64_t{0};
  QueuedRequest queued{k_perform_tag, std::string(request.url), request.headers,
                       std::nullopt,  request.fresh_connection, std::string(request.method)};
  if (request.body) queued.body = std::string(*request.body);
  // Ahead of anything queued: the caller waits for this one alone.
  s.queued.push_front(std::move(queued));
  for (;;) {
    s.drive(std::chrono::milliseconds(1000), k_perform_tag);
    const auto found = std::find_if(s.completed.begin(), s.completed.end(),
                                    [&](const HttpCompletion& c) { return c.tag == k_perform_tag; });
    if (found != s.completed.end()) {
      HttpResult result = std::move(found->result);
      s.completed.erase(found);
      return result;
    }
  }
}
}  // namespace tarvik
