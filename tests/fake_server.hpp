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

namespace tarvik::testing {

// Record to JSON as the Cloud-iQ API writes it (PascalCase keys, absent
// fields left out).
std::string to_json(const Organization& organization);
std::string to_json(const CustomerTenant& customer);
std::string to_json(const Subscription& subscription);

// The Cloud-iQ data set and the routes that serve it: the token endpoint,
// organizations, customer tenants (paged, and one by id) and subscriptions
// per customer tenant (paged). Items are kept as JSON texts, so a test can
// serve exactly the bytes it wants; the record overloads convert for it.
// GET routes answer 401 unless they carry "Authorization: Bearer <token>".
// Safe to change while the server runs.
class CloudIqService {
 public:
  void set_token(std::string token);
  std::string token() const;

  void set_organizations(const std::vector<Organization>& organizations);
  void set_organizations_json(std::vector<std::string> items);
  void set_customers(const std::vector<CustomerTenant>& customers);
  // Each text is one customer object; its "Id" is what the single-customer
  // route looks for.
  void set_customers_json(std::vector<std::string> items);
  void set_subscriptions(std::uint64_t customer_tenant_id, const std::vector<Subscription>& subscriptions);
  void set_subscriptions_json(std::uint64_t customer_tenant_id, std::vector<std::string> items);

  // Answers one request from the data set (404 for an unknown route).
  void handle(const httplib::Request& request, httplib::Response& response) const;
  // Serves every GET and POST of the server through handle().
  void mount(httplib::Server& server);

 private:
  struct Data {
    std::string token = "test-token";
    std::vector<std::string> organizations;
    std::vector<std::string> customers;
    std::map<std::uint64_t, std::vector<std::string>> subscriptions;
  };
  mutable std::mutex mutex_;
  Data data_;
};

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
};

}  // namespace tarvik::testing
