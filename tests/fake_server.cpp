/*
 * Runs a loopback HTTP or HTTPS server for tests. The constructor sets up the transport, binds a
 * port, starts the listening thread and waits until it runs. Pool threads then bring GET and POST
 * requests to dispatch(), which records them and picks a canned reply under the mutex, waits with
 * the lock released, and answers from that reply or from the shared service. The destructor wakes
 * waiting handlers before it stops the server and joins the thread.
 */
#include "fake_server.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarvik::testing {

namespace {

// Makes a self-signed certificate for 127.0.0.1 once per test run and
// removes it at exit.
class Certificate {
 public:
  Certificate() {
    // mkdtemp() replaces the six X characters in place, so it needs the writable buffer of
    // pattern, which then holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-cert-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a directory for the certificate");
    dir_ = pattern;
    // The key stays unencrypted (-nodes), so the server can load it without a passphrase. Clients
    // match an address against subjectAltName, hence the IP entry.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout '" +
        key_file() + "' -out '" + cert_file() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make a test certificate");
  }
  ~Certificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  std::string cert_file() const { return (dir_ / "cert.pem").string(); }
  std::string key_file() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

// The first call makes the certificate; concurrent first calls wait for it, and a constructor that
// throws is tried again at the next call.
const Certificate& certificate() {
  static const Certificate made;
  return made;
}

// The server's connection queue: one task per accepted connection, so
// counting tasks counts connections.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  // The counter is borrowed, so it must outlive the queue.
  explicit CountingTaskQueue(std::atomic<std::size_t>& count)
      : count_(count), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  void enqueue(std::function<void()> task) override {
    ++count_;
    pool_.enqueue(std::move(task));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<std::size_t>& count_;
  httplib::ThreadPool pool_;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // A header sent empty and a header not sent both give ""; look in headers to tell them apart.
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

FakeServer::FakeServer(Transport transport) {
  if (transport == Transport::Https) {
    const Certificate& made = certificate();
    server_ = std::make_unique<httplib::SSLServer>(made.cert_file().c_str(), made.key_file().c_str());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("the fake server could not be set up");

  // The server takes ownership of the queue it gets here.
  server_->new_task_queue = [this] { return new CountingTaskQueue(connections_); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  // A connection closes after this many requests; a low number would add reconnects to
  // connections().
  server_->set_keep_alive_max_count(100000);
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);

  // Binding before the thread starts means port_ is fixed by the time other threads can read it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake server could not bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The thread must be joined before the throw: destroying a joinable std::thread ends the
      // process.
      server_->stop();
      thread_.join();
      throw std::runtime_error("the fake server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() {
  {
    // Setting the flag under the mutex keeps a handler from testing it, missing the notification
    // and sleeping out its whole delay.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeServer::base_url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeServer::set_reply(const std::string& target, Reply reply) {
  const std::lock_guard lock(mutex_);
  replies_[target] = std::move(reply);
}

void FakeServer::clear_replies() {
  const std::lock_guard lock(mutex_);
  replies_.clear();
}

void FakeServer::set_latency(std::chrono::milliseconds latency) { latency_ms_ = latency.count(); }

void FakeServer::set_keep_alive(std::chrono::seconds timeout) { server_->set_keep_alive_timeout(timeout.count()); }

std::vector<RecordedRequest> FakeServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::connections() const { return connections_; }

std::string FakeServer::ca_file() { return certificate().cert_file(); }

void FakeServer::wait_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so other requests go on meanwhile.
  stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  std::optional<Reply> reply;
  {
    // The reply is copied and the lock dropped before any wait, since wait_unless_stopping() takes
    // the same non-recursive mutex. A later set_reply() does not touch a request already past this
    // point.
    const std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers, request.body});
    // The full target wins: "/a?Page=1" is looked up first, then "/a".
    if (auto exact = replies_.find(request.target); exact != replies_.end()) {
      reply = exact->second;
    } else if (auto by_path = replies_.find(request.path); by_path != replies_.end()) {
      reply = by_path->second;
    }
  }
  if (const std::chrono::milliseconds latency{latency_ms_.load()}; latency.count() > 0) {
    wait_unless_stopping(latency);
  }
  if (!reply) {
    service_.handle(request, response);
    return;
  }

  if (reply->delay.count() > 0) wait_unless_stopping(reply->delay);
  response.status = reply->status;
  if (!reply->drop_mid_body) {
    response.set_content(reply->body, reply->content_type);
    return;
  }
  // Promise the whole body, send half of it, then give up: the server
  // closes the connection.
  response.set_content_provider(reply->body.size(), reply->content_type,
                                [body = reply->body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                  // A 50-byte body sends 25 bytes here. The lambda holds its own
                                  // copy because it runs after dispatch() has returned.
                                  sink.write(body.data(), body.size() / 2);
                                  return false;
                                });
}

}  // namespace tarvik::testing
