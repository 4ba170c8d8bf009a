#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the headers and half the body, then closes the connection.
  bool drop_mid_body = false;
};

// The fake Cloud-iQ API on a loopback port picked by the system, running in
// its own thread from construction to destruction. It records every request
// and counts the connections it accepts.
class FakeServer {
 public:
  enum class Transport { Http, Https };

  // Starts serving and returns once the server accepts connections. With
  // Https it uses a self-signed certificate for 127.0.0.1 made for this
  // test run (see ca_file()).
  explicit FakeServer(Transport transport = Transport::Http);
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

  // Waits `latency` before answering every request, on top of any reply
  // delay (cut short when the server stops), as a distant API would.
  void set_latency(std::chrono::milliseconds latency);

  // Keeps an idle connection open this long (1 s unless set); takes effect
  // for connections accepted after the call.
  void set_keep_alive(std::chrono::seconds timeout);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;

  // The PEM certificate of the Https server, to trust through
  // HttpOptions::ca_file.
  static std::string ca_file();

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);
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
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::chrono::milliseconds::rep> latency_ms_{0};
};

}  // namespace tarvik::testing
