// tarvik-sample-api: the Cloud-iQ API on a loopback port, serving the
// sample data set to any credentials. `make demo` runs tarvik against it.
//
//   tarvik-sample-api PORT DATA_FILE [--page-cap N]
//
// With --page-cap it hands out at most N items a page, whatever page size
// is asked for, as a server that caps its pages does. Stops on SIGINT or
// SIGTERM.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cloudiq/cloudiq_service.hpp"
#include "sample_api/sample_data.hpp"

namespace {

constexpr const char* k_host = "127.0.0.1";
constexpr const char* k_token = "sample-api-token";
constexpr std::size_t k_threads = 40;

// Returns 1 so that main can report a failure and leave with that exit status in one statement.
int fail(const std::string& message) {
  std::cerr << "tarvik-sample-api: " << message << "\n";
  return 1;
}

// Adds up the list lengths, not the ids: lists of 2, 0 and 3 items give 5.
std::size_t count(const std::map<std::uint64_t, std::vector<std::string>>& lists) {
  std::size_t total = 0;
  for (const auto& [id, items] : lists) total += items.size();
  return total;
}

}  // namespace

// Reads a whole decimal number of [low, high] from `text`.
bool read_number(const std::string& text, int low, int high, int& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size() && out >= low && out <= high;
}

int main(int argc, char** argv) {
  constexpr const char* k_usage = "usage: tarvik-sample-api PORT DATA_FILE [--page-cap N]";
  if (argc != 3 && argc != 5) return fail(k_usage);
  int page_cap = 0;
  if (argc == 5 && (std::string(argv[3]) != "--page-cap" || !read_number(argv[4], 1, 1'000'000, page_cap))) {
    return fail(k_usage);
  }

  const std::string port_text = argv[1];
  int port = 0;
  if (!read_number(port_text, 1, 65535, port)) return fail("not a port number: " + port_text);

  std::ifstream file(argv[2], std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) return fail(std::string("cannot read ") + argv[2]);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto data = tarvik::sample::read_sample_data(text.str(), today);
  if (!data) return fail(std::string(argv[2]) + ": " + data.error());

  tarvik::cloudiq::CloudIqService service;
  service.set_token(k_token);
  tarvik::sample::serve(*data, service);
  service.set_page_cap(static_cast<std::size_t>(page_cap));

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  // Each kept-alive connection holds a thread; a connection beyond the pool
  // waits until another closes. --jobs auto opens up to 32.
  server.new_task_queue = [] { return new httplib::ThreadPool(k_threads); };
  std::mutex log_mutex;
  server.set_logger([&log_mutex](const httplib::Request& request, const httplib::Response& response) {
    const std::lock_guard lock(log_mutex);
    std::cout << request.method << " " << request.target << " " << response.status << std::endl;
  });
  service.mount(server);
  if (!server.bind_to_port(k_host, port)) {
    return fail("cannot listen on " + std::string(k_host) + ":" + port_text + " (is the port in use?)");
  }

  std::cout << "Sample Cloud-iQ API on http://" << k_host << ":" << port << " with "
            << data->organizations.size() << " organizations, " << count(data->customers) << " customers and "
            << count(data->subscriptions) << " subscriptions";
  if (page_cap > 0) std::cout << ", at most " << page_cap << " a page";
  std::cout << "; any credentials are accepted." << std::endl;

  std::thread listener([&server] {
    server.listen_after_bind();
    // Wakes the main thread should the server stop by itself.
    kill(getpid(), SIGTERM);
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  listener.join();
  std::cout << "Sample Cloud-iQ API stopped." << std::endl;
  return 0;
}
