#include "fake_server.hpp"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

namespace tarvik::testing {

namespace {

using nlohmann::json;

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

json reference_json(const ProductReference& product) {
  json object = json::object();
  put(object, "Id", product.id);
  put(object, "PartNumber", product.part_number);
  put(object, "ItemLegalName", product.item_legal_name);
  put(object, "ItemName", product.item_name);
  return object;
}

json reference_json(const CustomerTenantReference& customer) {
  json object = json::object();
  put(object, "Id", customer.id);
  put(object, "PublisherCustomerId", customer.publisher_customer_id);
  return object;
}

json reference_json(const ObjectReference& reference) {
  json object = json::object();
  put(object, "Id", reference.id);
  put(object, "Name", reference.name);
  return object;
}

std::string collection_json(const std::vector<std::string>& items, std::size_t first, std::size_t count,
                            std::size_t total) {
  std::string body = "{\"Items\":[";
  for (std::size_t i = first; i < first + count; ++i) {
    if (i > first) body += ',';
    body += items[i];
  }
  body += "],\"TotalHits\":" + std::to_string(total) + "}";
  return body;
}

std::optional<std::uint64_t> number_param(const httplib::Request& request, const char* name,
                                          std::uint64_t fallback) {
  if (!request.has_param(name)) return fallback;
  const std::string text = request.get_param_value(name);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void answer_json(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json");
}

// Answers one page of `items`, or 400 for a page or size that is not a
// positive number.
void answer_page(const httplib::Request& request, httplib::Response& response,
                 const std::vector<std::string>& items) {
  const auto page = number_param(request, "Page", 1);
  const auto size = number_param(request, "PageSize", 100);
  if (!page || !size || *page == 0 || *size == 0) {
    answer_json(response, 400, R"({"Message":"Page and PageSize must be positive numbers."})");
    return;
  }
  const std::uint64_t first = (*page - 1) * *size;
  const std::size_t start = first < items.size() ? static_cast<std::size_t>(first) : items.size();
  const std::size_t count = std::min(static_cast<std::size_t>(*size), items.size() - start);
  answer_json(response, 200, collection_json(items, start, count, items.size()));
}

std::optional<std::uint64_t> id_of(const std::string& item) {
  const json parsed = json::parse(item, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  for (const char* key : {"Id", "id"}) {
    if (const auto found = parsed.find(key); found != parsed.end() && found->is_number_unsigned()) {
      return found->get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

// Makes a self-signed certificate for 127.0.0.1 once per test run and
// removes it at exit.
class Certificate {
 public:
  Certificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-cert-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a directory for the certificate");
    dir_ = pattern;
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

const Certificate& certificate() {
  static const Certificate made;
  return made;
}

// The server's connection queue: one task per accepted connection, so
// counting tasks counts connections.
class CountingTaskQueue : public httplib::TaskQueue {
 public:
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

std::string to_json(const Organization& organization) {
  json object = json::object();
  object["Id"] = organization.id;
  put(object, "Name", organization.name);
  return object.dump();
}

std::string to_json(const CustomerTenant& customer) {
  json object = json::object();
  object["Id"] = customer.id;
  put(object, "Name", customer.name);
  put(object, "Domain", customer.domain);
  return object.dump();
}

std::string to_json(const Subscription& subscription) {
  json object = json::object();
  object["Id"] = subscription.id;
  put(object, "Name", subscription.name);
  put(object, "Quantity", subscription.quantity);
  put(object, "Status", subscription.status);
  put(object, "StartDate", subscription.start_date);
  put(object, "EndDate", subscription.end_date);
  put(object, "CommitmentEndDate", subscription.commitment_end_date);
  put(object, "TermDuration", subscription.term_duration);
  put(object, "BillingCycle", subscription.billing_cycle);
  put(object, "IsTrial", subscription.is_trial);
  put(object, "AutoRenewEnabled", subscription.auto_renew_enabled);
  put(object, "SalesPrice", subscription.sales_price);
  if (subscription.product) object["Product"] = reference_json(*subscription.product);
  if (subscription.customer_tenant) object["CustomerTenant"] = reference_json(*subscription.customer_tenant);
  if (subscription.publisher) object["Publisher"] = reference_json(*subscription.publisher);
  return object.dump();
}

void CloudIqService::set_token(std::string token) {
  const std::lock_guard lock(mutex_);
  data_.token = std::move(token);
}

std::string CloudIqService::token() const {
  const std::lock_guard lock(mutex_);
  return data_.token;
}

void CloudIqService::set_organizations(const std::vector<Organization>& organizations) {
  std::vector<std::string> items;
  for (const auto& organization : organizations) items.push_back(to_json(organization));
  set_organizations_json(std::move(items));
}

void CloudIqService::set_organizations_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_.organizations = std::move(items);
}

void CloudIqService::set_customers(const std::vector<CustomerTenant>& customers) {
  std::vector<std::string> items;
  for (const auto& customer : customers) items.push_back(to_json(customer));
  set_customers_json(std::move(items));
}

void CloudIqService::set_customers_json(std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_.customers = std::move(items);
}

void CloudIqService::set_subscriptions(std::uint64_t customer_tenant_id,
                                       const std::vector<Subscription>& subscriptions) {
  std::vector<std::string> items;
  for (const auto& subscription : subscriptions) items.push_back(to_json(subscription));
  set_subscriptions_json(customer_tenant_id, std::move(items));
}

void CloudIqService::set_subscriptions_json(std::uint64_t customer_tenant_id,
                                            std::vector<std::string> items) {
  const std::lock_guard lock(mutex_);
  data_.subscriptions[customer_tenant_id] = std::move(items);
}

void CloudIqService::handle(const httplib::Request& request, httplib::Response& response) const {
  const std::lock_guard lock(mutex_);
  const std::string& path = request.path;

  if (request.method == "POST" && path == "/api/v1/connect/token") {
    answer_json(response, 200,
                json{{"access_token", data_.token}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump());
    return;
  }
  if (request.method != "GET") {
    answer_json(response, 405, R"({"Message":"The requested resource does not support this method."})");
    return;
  }
  if (request.get_header_value("Authorization") != "Bearer " + data_.token) {
    answer_json(response, 401, R"({"Message":"Authorization has been denied for this request."})");
    return;
  }

  static const std::regex one_customer(R"(/api/v1/customertenants/(\d+)/)");
  std::smatch match;
  if (path == "/api/v1/organizations/") {
    answer_json(
        response, 200,
        collection_json(data_.organizations, 0, data_.organizations.size(), data_.organizations.size()));
  } else if (path == "/api/v1/customertenants/") {
    answer_page(request, response, data_.customers);
  } else if (path == "/api/v1/subscriptions/") {
    const auto customer = number_param(request, "CustomerTenantId", 0);
    const auto found = customer ? data_.subscriptions.find(*customer) : data_.subscriptions.end();
    answer_page(request, response,
                found == data_.subscriptions.end() ? std::vector<std::string>{} : found->second);
  } else if (std::regex_match(path, match, one_customer)) {
    std::uint64_t id = 0;
    const std::string digits = match[1];
    if (std::from_chars(digits.data(), digits.data() + digits.size(), id).ec == std::errc{}) {
      for (const std::string& customer : data_.customers) {
        if (id_of(customer) == id) {
          answer_json(response, 200, customer);
          return;
        }
      }
    }
    answer_json(response, 404, R"({"Message":"Customer tenant not found."})");
  } else {
    answer_json(response, 404, R"({"Message":"No HTTP resource was found that matches the request URI."})");
  }
}

void CloudIqService::mount(httplib::Server& server) {
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
}

std::string RecordedRequest::header(const std::string& name) const {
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

  server_->new_task_queue = [this] { return new CountingTaskQueue(connections_); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(100000);
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake server could not bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });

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

std::vector<RecordedRequest> FakeServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::connections() const { return connections_; }

std::string FakeServer::ca_file() { return certificate().cert_file(); }

void FakeServer::wait_unless_stopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  std::optional<Reply> reply;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{request.method, request.target, request.headers, request.body});
    if (auto exact = replies_.find(request.target); exact != replies_.end()) {
      reply = exact->second;
    } else if (auto by_path = replies_.find(request.path); by_path != replies_.end()) {
      reply = by_path->second;
    }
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
                                  sink.write(body.data(), body.size() / 2);
                                  return false;
                                });
}

}  // namespace tarvik::testing
