// Whole tarvik runs against the fake Cloud-iQ server, side by side with one
// `curl` process that fetches the same URLs, and the figures that say
// whether parallel requests pay off and what each request costs:
//
//   1. `subscriptions expiring` over 1,000 customers with 20 ms of latency
//      per request: --jobs 8 against --jobs 1 in wall time, the same report
//      bytes, and the connections each opened.
//   2. The same report at 0 ms: CPU per request against curl's.
//   3. `export licenses --full`, 100,000 and 1,000,000 rows, 0 ms: CPU
//      against curl's and peak resident memory, in CSV, JSON and ODS.
//   4. `subscriptions expiring` over TLS, --jobs 8: CPU with a CA file of
//      145 certificates against one of a single certificate.
//   5. `subscriptions expiring`, 1,000 customers x 5, 20 ms, against an API
//      that takes 100 GETs a second: --jobs auto against the ideal, its
//      429s, --jobs 32 --retries 10 beside it; without a limit, --jobs auto
//      against --jobs 8.
//   6. `export licenses --full` over 5,000 customers x 3 at 20 ms, with and
//      without --bulk side by side: wall time under the limit of figure 5
//      (--jobs auto) and without one (--jobs 8), the requests --bulk sends,
//      the same report; and --bulk's peak memory over 50,000 customers x 3.
//   9. `subscriptions expiring`, 1,000 customers x 5, 20 ms, --jobs 8, with
//      tokens that last a second (renewed about every 0.9 s, each sign-in
//      taking 200 ms more) beside tokens that last the run: the CPU time a
//      renewal adds, against the time it waits for its answer.
//  10. `costs` over 5,000 customers x 3 at 0 ms beside `export licenses`
//      over the same data, with and without --bulk: the same requests, and
//      its CPU against the export's.
//
// The server runs in this process. Every measured run is a process of its
// own, parallel_bench_client (the driver's run() with the API pointed at the
// server, linked as tarvik is), started by a small launcher process, so that
// its CPU time and peak memory, as wait4() reports them, hold nothing of the
// server's and nothing of an earlier run. curl is measured the same way.
//
// The runs of a figure take turns, TARVIK_BENCH_REPEAT rounds (default 5);
// times and CPU count the best round of each, peak memory the worst.
// TARVIK_BENCH_PARTS picks figures ("23": only 2 and 3; "0" for 10);
// TARVIK_BENCH_EXPORT_ROWS the export's sizes ("100000": the smaller
// only); TARVIK_BENCH_BASELINE names another parallel_bench_client (an
// older build) whose exports run beside, for the record; TARVIK_BENCH_WRAP
// runs tarvik and curl under a profiler, such as
// "valgrind --tool=callgrind" (the figures then mean nothing).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "fake_server.hpp"
#include "process_usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvik::bench::run_process;
using tarvik::bench::Usage;
using tarvik::testing::FakeServer;
using tarvik::testing::RecordedRequest;

constexpr std::uint64_t k_customers = 1000;
constexpr std::uint64_t k_expiring_subscriptions_per_customer = 10;
constexpr std::uint64_t k_export_subscriptions_per_customer = 100;
constexpr std::chrono::milliseconds k_latency{20};

constexpr std::uint64_t k_limited_subscriptions_per_customer = 5;
constexpr double k_rate_limit = 100;  // GETs a second
constexpr double k_rate_limit_depth = 20;

constexpr double k_min_speedup = 6.5;
constexpr double k_max_tls_cpu_ratio = 1.1;
constexpr double k_max_auto_vs_ideal = 1.15;
constexpr double k_max_auto_refused_share = 0.03;
constexpr double k_max_auto_vs_jobs8 = 1.25;
constexpr std::size_t k_few_server_threads = 8;
constexpr std::chrono::seconds k_few_keep_alive{5};
constexpr double k_max_auto_vs_jobs8_few_threads = 1.3;
constexpr double k_max_cpu_per_request_vs_curl = 1.0;
constexpr double k_max_export_csv_cpu_vs_curl = 1.5;
constexpr double k_max_export_cpu_vs_curl = 1.8;  // JSON and ODS
constexpr double k_max_export_rss_mb = 60.0;
constexpr double k_max_export_vs_baseline = 0.90;  // CSV, against the build before simdjson's path

constexpr std::uint64_t k_bulk_customers = 5000;
constexpr std::uint64_t k_bulk_subscriptions_per_customer = 3;
constexpr std::uint64_t k_bulk_memory_customers = 50000;
constexpr double k_max_bulk_vs_auto = 0.08;
constexpr double k_max_bulk_vs_jobs8 = 0.10;
constexpr double k_max_bulk_requests_share = 1.02;
constexpr double k_max_bulk_rss_mb = 100.0;
constexpr double k_max_bulk_bytes_per_subscription = 200.0;
constexpr double k_max_bulk_cpu_vs_per_customer = 1.0;

constexpr std::chrono::seconds k_short_token{1};
constexpr std::chrono::milliseconds k_sign_in_delay{200};
constexpr double k_max_renewal_cpu_share = 0.10;

constexpr std::uint64_t k_costs_customers = 5000;
constexpr std::uint64_t k_costs_subscriptions_per_customer = 3;
constexpr double k_max_costs_cpu_vs_export = 1.05;

// ---- measuring processes ---------------------------------------------------

// Starts the measured processes from a process of its own, forked before
// the server and its data set exist: a process inherits the peak memory
// of the one that starts it (the kernel keeps the larger of the two over
// exec), and this one stays as small as a shell.
class Launcher {
 public:
  Launcher() {
    int requests[2];
    int replies[2];
    if (pipe(requests) != 0 || pipe(replies) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      close(requests[1]);
      close(replies[0]);
      serve(fdopen(requests[0], "r"), fdopen(replies[1], "w"));
    }
    close(requests[0]);
    close(replies[1]);
    to_ = fdopen(requests[1], "w");
    from_ = fdopen(replies[0], "r");
  }
  ~Launcher() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // As run_process(), in the launcher.
  Usage run(const std::vector<std::string>& argv, const fs::path& out_path, const fs::path& err_path) {
    std::vector<std::string> items{out_path.string(), err_path.string()};
    items.insert(items.end(), argv.begin(), argv.end());
    std::fprintf(to_, "%zu\n", items.size());
    for (const std::string& item : items) {
      std::fprintf(to_, "%zu:", item.size());
      std::fwrite(item.data(), 1, item.size(), to_);
    }
    std::fflush(to_);
    Usage usage;
    if (std::fscanf(from_, "%lf %lf %lf %ld %ld %d", &usage.cpu_seconds, &usage.system_seconds,
                    &usage.wall_seconds, &usage.peak_kib, &usage.minor_faults, &usage.exit_status) != 6) {
      std::cerr << "the launcher stopped\n";
      std::exit(1);
    }
    return usage;
  }

 private:
  [[noreturn]] static void serve(FILE* in, FILE* out) {
    for (std::size_t count = 0; std::fscanf(in, "%zu ", &count) == 1;) {
      std::vector<std::string> items;
      for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (std::fscanf(in, "%zu:", &length) != 1) std::_Exit(1);
        std::string item(length, '\0');
        if (std::fread(item.data(), 1, length, in) != length) std::_Exit(1);
        items.push_back(std::move(item));
      }
      if (items.size() < 3) std::_Exit(1);
      const Usage usage = run_process({items.begin() + 2, items.end()}, items[0], items[1]);
      std::fprintf(out, "%.6f %.6f %.6f %ld %ld %d\n", usage.cpu_seconds, usage.system_seconds,
                   usage.wall_seconds, usage.peak_kib, usage.minor_faults, usage.exit_status);
      std::fflush(out);
    }
    std::_Exit(0);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// One measured process and what the server saw of it.
struct Run {
  Usage usage;
  double run_wall_seconds = 0;  // the client's run() alone
  int tarvik_status = -1;
  std::string out;
  std::string err;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t refused = 0;  // answered 429 by the server's rate limit
  std::uintmax_t file_bytes = 0;

  double cpu_per_request_us() const {
    return requests.empty() ? 0 : usage.cpu_seconds * 1e6 / static_cast<double>(requests.size());
  }
};

class Bench {
 public:
  Bench(Launcher& launcher, std::string client, fs::path scratch,
        FakeServer::Transport transport = FakeServer::Transport::Http,
        std::size_t server_threads = FakeServer::k_threads)
      : launcher_(launcher),
        server_(transport, server_threads),
        client_(std::move(client)),
        scratch_(std::move(scratch)) {
    if (const char* wrapper = std::getenv("TARVIK_BENCH_WRAP")) {
      std::istringstream words(wrapper);
      for (std::string word; words >> word;) wrapper_.push_back(word);
    }
  }

  FakeServer& server() { return server_; }

  // Makes the runs after it trust `pem` (empty: libcurl's built-in CA file).
  void set_ca_file(std::string pem) { ca_file_ = std::move(pem); }

  // Runs tarvik with `args` in a fresh directory; `file` names a report
  // file it writes there.
  Run tarvik(const std::vector<std::string>& args, const std::string& file = "") {
    return tarvik_of(client_, args, file);
  }

  // As tarvik(), with another build of the client.
  Run tarvik_of(const std::string& client, const std::vector<std::string>& args, const std::string& file) {
    const fs::path dir = fresh_dir();
    std::vector<std::string> argv = wrapper_;
    argv.push_back(client);
    if (!ca_file_.empty()) argv.insert(argv.end(), {"--ca-file", ca_file_});
    argv.insert(argv.end(), {dir.string(), server_.base_url()});
    argv.insert(argv.end(), args.begin(), args.end());
    Run run = measured([&] { return launcher_.run(argv, dir / "process.out", dir / "process.err"); });
    std::istringstream stats(slurp(dir / "stats"));
    stats >> run.run_wall_seconds >> run.tarvik_status;
    run.out = slurp(dir / "stdout");
    run.err = slurp(dir / "stderr");
    std::error_code ec;
    if (!file.empty()) run.file_bytes = fs::file_size(dir / file, ec);
    fs::remove_all(dir, ec);
    return run;
  }

  // Runs one curl process that sends `requests` as they were recorded, in
  // order, over one connection, throwing the bodies away.
  Run curl(const std::vector<RecordedRequest>& requests) {
    const fs::path dir = fresh_dir();
    write_curl_config(dir / "urls.cfg", requests);
    std::vector<std::string> argv = wrapper_;
    argv.insert(argv.end(), {"curl", "-s", "-S", "-K", (dir / "urls.cfg").string()});
    Run run = measured([&] { return launcher_.run(argv, "/dev/null", dir / "curl.err"); });
    run.err = slurp(dir / "curl.err");
    run.tarvik_status = run.usage.exit_status;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return run;
  }

 private:
  fs::path fresh_dir() {
    const fs::path dir = scratch_ / ("run-" + std::to_string(++runs_));
    fs::create_directories(dir);
    return dir;
  }

  template <class Start>
  Run measured(Start start) {
    const std::size_t requests_before = server_.requests().size();
    const std::size_t connections_before = server_.connections();
    const std::size_t refused_before = server_.refused();
    Run run;
    run.usage = start();
    auto all = server_.requests();
    run.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(requests_before), all.end());
    run.connections = server_.connections() - connections_before;
    run.refused = server_.refused() - refused_before;
    return run;
  }

  std::string base() const { return server_.base_url(); }

  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + '"';
  }

  void write_curl_config(const fs::path& path, const std::vector<RecordedRequest>& requests) const {
    std::ofstream cfg(path);
    bool first = true;
    std::optional<std::string> get_headers;  // the header lines of the current GET block
    for (const RecordedRequest& request : requests) {
      std::string headers;
      for (const char* name : {"Authorization", "Accept", "Content-Type"}) {
        if (const std::string value = request.header(name); !value.empty()) {
          headers += "header = " + quoted(std::string(name) + ": " + value) + "\n";
        }
      }
      const bool post = request.method == "POST";
      // Each POST, and each change of GET headers, starts a block of its own.
      if (post || !get_headers || *get_headers != headers) {
        if (!first) cfg << "next\n";
        first = false;
        cfg << "noproxy = \"*\"\n" << headers;
        get_headers = post ? std::nullopt : std::optional(headers);
      }
      cfg << "url = " << quoted(base() + request.target) << "\n";
      if (post) cfg << "data-binary = " << quoted(request.body) << "\n";
      cfg << "output = \"/dev/null\"\n";
    }
  }

  Launcher& launcher_;
  FakeServer server_;
  std::string client_;
  std::string ca_file_;
  std::vector<std::string> wrapper_;
  fs::path scratch_;
  int runs_ = 0;
};

// Raises the listen backlog of this process's socket that listens on
// `port`. cpp-httplib listens with a backlog of 5, and --jobs 8 opens seven
// connections at once: when the server's accept thread is slow to run, the
// kernel drops a connection request, which the client sends again only a
// second later, and that second would count as the client's.
void widen_listen_backlog(int port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port) {
      listen(fd, SOMAXCONN);
    }
  }
}

// ---- data sets -------------------------------------------------------------

std::string date_after(std::int64_t days) {
  using namespace std::chrono;
  const year_month_day date{floor<std::chrono::days>(tarvik::bench::bench_now()) + std::chrono::days{days}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

void serve(FakeServer& server, std::uint64_t subscriptions_per_customer,
           std::uint64_t customers = k_customers) {
  // Ends spread over the next 120 days: about a quarter fall in the 30 days
  // that `subscriptions expiring` looks at.
  tarvik::bench::serve_data_set(server.service(), customers, subscriptions_per_customer,
                                [](std::uint64_t c, std::uint64_t i) {
                                  return date_after(static_cast<std::int64_t>((c * 7 + i * 13) % 120));
                                });
}

// ---- figures ---------------------------------------------------------------

// Returns the smallest value over the runs: the run least disturbed by
// whatever else the machine was doing.
template <class Value>
double best(const std::vector<Run>& runs, Value value) {
  double smallest = value(runs.front());
  for (const Run& run : runs) smallest = std::min(smallest, value(run));
  return smallest;
}

double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

struct Figure {
  std::string name;
  std::string measured;
  std::string target;
  bool pass = false;
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

void print_run(const char* label, const Run& run) {
  const double wall = run.run_wall_seconds > 0 ? run.run_wall_seconds : run.usage.wall_seconds;
  std::printf("  %-18s %8.3f %8.3f %8.3f %9.1f %8ld %9zu %6zu %10.1f  exit %d\n", label, wall,
              run.usage.cpu_seconds, run.usage.system_seconds, mb(run.usage.peak_kib), run.usage.minor_faults,
              run.requests.size(), run.connections, run.cpu_per_request_us(), run.tarvik_status);
  std::fflush(stdout);
}

void print_header() {
  std::printf("  %-18s %8s %8s %8s %9s %8s %9s %6s %10s\n", "run", "wall s", "cpu s", "sys s", "peak MB",
              "faults", "requests", "conns", "cpu/req us");
}

bool ok(const Run& run) { return run.tarvik_status == 0 && run.usage.exit_status == 0; }

struct Outcome {
  std::vector<Figure> figures;
  bool runs_ok = true;
};

std::vector<std::string> with_jobs(const char* jobs) { return {"--jobs", jobs, "subscriptions", "expiring"}; }

// `subscriptions expiring` at 20 ms per request: --jobs 8 against --jobs 1.
void jobs_figures(Bench& bench, int repeat, Outcome& outcome) {
  std::vector<Figure>& figures = outcome.figures;
  bool& runs_ok = outcome.runs_ok;
  serve(bench.server(), k_expiring_subscriptions_per_customer);
  std::printf("\nsubscriptions expiring: %llu customers x %llu subscriptions, %lld ms per request\n",
              static_cast<unsigned long long>(k_customers),
              static_cast<unsigned long long>(k_expiring_subscriptions_per_customer),
              static_cast<long long>(k_latency.count()));
  print_header();
  bench.server().set_latency(k_latency);
  std::vector<Run> serial;
  std::vector<Run> parallel;
  for (int i = 0; i < repeat; ++i) {
    serial.push_back(bench.tarvik(with_jobs("1")));
    print_run("--jobs 1", serial.back());
    parallel.push_back(bench.tarvik(with_jobs("8")));
    print_run("--jobs 8", parallel.back());
  }
  bool identical = true;
  std::size_t serial_connections_max = 0;
  std::size_t serial_connections_min = SIZE_MAX;
  std::size_t parallel_connections = 0;
  for (const auto* runs : {&serial, &parallel}) {
    for (const Run& run : *runs) {
      runs_ok = runs_ok && ok(run);
      identical = identical && run.out == serial.front().out && run.err == serial.front().err;
    }
  }
  for (const Run& run : serial) {
    serial_connections_max = std::max(serial_connections_max, run.connections);
    serial_connections_min = std::min(serial_connections_min, run.connections);
  }
  for (const Run& run : parallel) parallel_connections = std::max(parallel_connections, run.connections);
  const double speedup = best(serial, [](const Run& r) { return r.run_wall_seconds; }) /
                         best(parallel, [](const Run& r) { return r.run_wall_seconds; });
  figures.push_back({"1 expiring 20 ms: wall --jobs 1 / --jobs 8", format("%.2fx", speedup),
                     format(">= %.1fx", k_min_speedup), speedup >= k_min_speedup});
  figures.push_back({"1 expiring 20 ms: report, --jobs 8 vs --jobs 1", identical ? "identical" : "DIFFERENT",
                     "identical", identical});
  figures.push_back(
      {"1 expiring 20 ms: connections --jobs 1",
       serial_connections_min == serial_connections_max
           ? std::to_string(serial_connections_max)
           : std::to_string(serial_connections_min) + ".." + std::to_string(serial_connections_max),
       "= 1", serial_connections_min == 1 && serial_connections_max == 1});
  figures.push_back({"1 expiring 20 ms: connections --jobs 8", std::to_string(parallel_connections), "<= 8",
                     parallel_connections >= 1 && parallel_connections <= 8});
}

// `subscriptions expiring` at 0 ms: CPU per request against curl's.
void per_request_figures(Bench& bench, int repeat, Outcome& outcome) {
  std::vector<Figure>& figures = outcome.figures;
  bool& runs_ok = outcome.runs_ok;
  serve(bench.server(), k_expiring_subscriptions_per_customer);
  std::printf("\nsubscriptions expiring at 0 ms, against one curl process sending the same requests\n");
  print_header();
  bench.server().set_latency(std::chrono::milliseconds{0});
  std::vector<Run> tarvik_runs;
  std::vector<Run> tarvik_parallel_runs;
  std::vector<Run> curl_runs;
  for (int i = 0; i < repeat; ++i) {
    tarvik_runs.push_back(bench.tarvik(with_jobs("1")));
    print_run("tarvik --jobs 1", tarvik_runs.back());
    tarvik_parallel_runs.push_back(bench.tarvik(with_jobs("8")));
    print_run("tarvik --jobs 8", tarvik_parallel_runs.back());
    curl_runs.push_back(bench.curl(tarvik_runs.front().requests));
    print_run("curl", curl_runs.back());
  }
  for (const auto* runs : {&tarvik_runs, &tarvik_parallel_runs, &curl_runs}) {
    for (const Run& run : *runs) runs_ok = runs_ok && ok(run);
  }
  const double curl_per_request = best(curl_runs, [](const Run& r) { return r.cpu_per_request_us(); });
  for (auto* runs : {&tarvik_runs, &tarvik_parallel_runs}) {
    const double per_request = best(*runs, [](const Run& r) { return r.cpu_per_request_us(); });
    const double ratio = per_request / curl_per_request;
    const char* jobs = runs == &tarvik_runs ? "1" : "8";
    figures.push_back(
        {std::string("2 expiring 0 ms: CPU/request --jobs ") + jobs + " / curl",
         format("%.2fx", ratio) + format(" (%.0f", per_request) + format(" / %.0f us)", curl_per_request),
         format("<= %.1fx", k_max_cpu_per_request_vs_curl), ratio <= k_max_cpu_per_request_vs_curl});
  }
}

// `export licenses --full` of `customers` x 100 rows at 0 ms: CPU against
// curl's and peak memory, per format; with a baseline client, its runs
// beside for the record.
void export_figures(Bench& bench, const char* baseline, std::uint64_t customers, int repeat,
                    Outcome& outcome) {
  std::vector<Figure>& figures = outcome.figures;
  bool& runs_ok = outcome.runs_ok;
  serve(bench.server(), k_export_subscriptions_per_customer, customers);
  const std::uint64_t rows = customers * k_export_subscriptions_per_customer;
  std::printf("\nexport licenses --full: %llu customers x %llu subscriptions, 0 ms, against curl\n",
              static_cast<unsigned long long>(customers),
              static_cast<unsigned long long>(k_export_subscriptions_per_customer));
  print_header();
  struct Export {
    const char* format;
    double target;
    std::vector<Run> runs;
    std::vector<Run> baseline_runs;
  };
  std::vector<Export> exports{{"csv", k_max_export_csv_cpu_vs_curl, {}, {}},
                              {"json", k_max_export_cpu_vs_curl, {}, {}},
                              {"ods", k_max_export_cpu_vs_curl, {}, {}}};
  std::vector<Run> export_curl_runs;
  for (int i = 0; i < repeat; ++i) {
    for (Export& e : exports) {
      const std::string file = std::string("licenses.") + e.format;
      const std::vector<std::string> args{"--format", e.format,   "--out", file,
                                          "export",   "licenses", "--full"};
      e.runs.push_back(bench.tarvik(args, file));
      print_run((std::string("tarvik ") + e.format).c_str(), e.runs.back());
      runs_ok = runs_ok && ok(e.runs.back()) && e.runs.back().file_bytes > 0;
      if (baseline != nullptr) {
        e.baseline_runs.push_back(bench.tarvik_of(baseline, args, file));
        print_run((std::string("baseline ") + e.format).c_str(), e.baseline_runs.back());
      }
    }
    export_curl_runs.push_back(bench.curl(exports.front().runs.front().requests));
    print_run("curl", export_curl_runs.back());
    runs_ok = runs_ok && ok(export_curl_runs.back());
  }
  const double curl_cpu = best(export_curl_runs, [](const Run& r) { return r.usage.cpu_seconds; });
  const std::string size =
      rows >= 1000000 ? std::to_string(rows / 1000000) + "M" : std::to_string(rows / 1000) + "k";
  for (Export& e : exports) {
    const double cpu = best(e.runs, [](const Run& r) { return r.usage.cpu_seconds; });
    double peak = 0;
    for (const Run& run : e.runs) peak = std::max(peak, mb(run.usage.peak_kib));
    const double ratio = cpu / curl_cpu;
    const std::string name = "3 export " + size + " " + e.format;
    figures.push_back({name + ": CPU / curl",
                       format("%.2fx", ratio) + format(" (%.2f", cpu) + format(" / %.2f s)", curl_cpu),
                       format("<= %.1fx", e.target), ratio <= e.target});
    if (!e.baseline_runs.empty()) {
      const double before = best(e.baseline_runs, [](const Run& r) { return r.usage.cpu_seconds; });
      figures.push_back({name + ": baseline CPU / curl (shown)",
                         format("%.2fx", before / curl_cpu) + format(" (%.2f s)", before), "-", true});
      // The CSV export against the build before simdjson's path, whose
      // every page went through the JSON reader once: the path must not
      // cost more than it saves on pages as partners get them.
      const bool target = e.format == std::string_view("csv");
      figures.push_back({name + ": CPU / baseline CPU" + (target ? "" : " (shown)"),
                         format("%.2fx", cpu / before),
                         target ? format("<= %.2fx", k_max_export_vs_baseline) : "-",
                         !target || cpu / before <= k_max_export_vs_baseline});
    }
    figures.push_back({name + ": peak RSS", format("%.1f MB", peak),
                       format("<= %.0f MB", k_max_export_rss_mb), peak <= k_max_export_rss_mb});
  }
}

// `subscriptions expiring` over TLS at 20 ms, --jobs 8 on HTTP/1.1 (the
// fake server speaks nothing else): CPU with a CA file of 145 certificates
// (the system's and the server's) against one with the server's alone.
void tls_figures(Launcher& launcher, const std::string& client, const fs::path& scratch, int repeat,
                 Outcome& outcome) {
  Bench bench(launcher, client, scratch / "tls", FakeServer::Transport::Https);
  bench.server().set_keep_alive(std::chrono::seconds{60});
  const std::string base = bench.server().base_url();
  widen_listen_backlog(std::atoi(base.substr(base.rfind(':') + 1).c_str()));
  serve(bench.server(), k_limited_subscriptions_per_customer);
  bench.server().set_latency(k_latency);
  const fs::path many = scratch / "ca-145.pem";
  {
    std::ofstream pem(many);
    pem << slurp(FakeServer::ca_file()) << slurp("/etc/ssl/certs/ca-certificates.crt");
  }
  std::size_t certificates = 0;
  for (std::size_t at = 0; (at = slurp(many).find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
    ++certificates;
  std::printf("\nsubscriptions expiring over TLS: %llu customers x %llu subscriptions, %lld ms, --jobs 8\n",
              static_cast<unsigned long long>(k_customers),
              static_cast<unsigned long long>(k_limited_subscriptions_per_customer),
              static_cast<long long>(k_latency.count()));
  print_header();
  std::vector<Run> one;
  std::vector<Run> all;
  const std::string label = "CA file of " + std::to_string(certificates);
  for (int i = 0; i < repeat; ++i) {
    bench.set_ca_file(FakeServer::ca_file());
    one.push_back(bench.tarvik(with_jobs("8")));
    print_run("CA file of 1", one.back());
    bench.set_ca_file(many.string());
    all.push_back(bench.tarvik(with_jobs("8")));
    print_run(label.c_str(), all.back());
  }
  bool identical = true;
  for (const auto* runs : {&one, &all}) {
    for (const Run& run : *runs) {
      outcome.runs_ok = outcome.runs_ok && ok(run);
      identical = identical && run.out == one.front().out;
    }
  }
  const double cpu_one = best(one, [](const Run& r) { return r.usage.cpu_seconds; });
  const double cpu_all = best(all, [](const Run& r) { return r.usage.cpu_seconds; });
  const double ratio = cpu_all / cpu_one;
  outcome.figures.push_back(
      {"4 TLS --jobs 8: CPU " + std::to_string(certificates) + " / 1 certificate",
       format("%.2fx", ratio) + format(" (%.3f", cpu_all) + format(" / %.3f s)", cpu_one),
       format("<= %.1fx", k_max_tls_cpu_ratio), ratio <= k_max_tls_cpu_ratio});
  outcome.figures.push_back(
      {"4 TLS --jobs 8: report", identical ? "identical" : "DIFFERENT", "identical", identical});
}

// `subscriptions expiring` at 20 ms against an API that takes 100 GETs a
// second (a bucket of 20, 429 with Retry-After: 1 beyond): --jobs auto
// against the ideal and --jobs 32 --retries 10; then without a limit,
// --jobs auto against --jobs 8.
void auto_figures(Bench& bench, int repeat, Outcome& outcome) {
  FakeServer& server = bench.server();
  serve(server, k_limited_subscriptions_per_customer);
  server.set_latency(k_latency);
  const tarvik::testing::RateLimit limit{.per_second = k_rate_limit, .depth = k_rate_limit_depth};
  std::printf(
      "\nsubscriptions expiring: %llu customers x %llu subscriptions, %lld ms, at most %.0f GETs/s "
      "(bucket of %.0f)\n",
      static_cast<unsigned long long>(k_customers),
      static_cast<unsigned long long>(k_limited_subscriptions_per_customer),
      static_cast<long long>(k_latency.count()), k_rate_limit, k_rate_limit_depth);
  std::printf("  %-18s %8s %9s %8s\n", "run", "wall s", "requests", "429s");
  const auto print_limited = [](const char* label, const Run& run) {
    std::printf("  %-18s %8.3f %9zu %8zu  exit %d\n", label, run.run_wall_seconds, run.requests.size(),
                run.refused, run.tarvik_status);
    std::fflush(stdout);
  };
  server.set_rate_limit(limit);
  const Run serial = bench.tarvik(with_jobs("1"));
  print_limited("--jobs 1", serial);
  std::vector<Run> adaptive;
  for (int i = 0; i < repeat; ++i) {
    server.set_rate_limit(limit);
    adaptive.push_back(bench.tarvik(with_jobs("auto")));
    print_limited("--jobs auto", adaptive.back());
  }
  server.set_rate_limit(limit);
  const Run fixed = bench.tarvik({"--jobs", "32", "--retries", "10", "subscriptions", "expiring"});
  print_limited("--jobs 32 --retries 10", fixed);

  std::size_t gets = 0;
  for (const RecordedRequest& request : serial.requests) gets += request.method == "GET" ? 1 : 0;
  const double ideal = static_cast<double>(gets) / k_rate_limit;
  bool identical = ok(serial) && serial.refused == 0;
  double worst_share = 0;
  for (const Run& run : adaptive) {
    identical = identical && ok(run) && run.out == serial.out && run.err == serial.err;
    worst_share =
        std::max(worst_share, static_cast<double>(run.refused) / static_cast<double>(run.requests.size()));
  }
  const double wall = best(adaptive, [](const Run& r) { return r.run_wall_seconds; });
  outcome.figures.push_back(
      {"5 limited: wall --jobs auto / ideal",
       format("%.2fx", wall / ideal) + format(" (%.2f", wall) + format(" / %.2f s)", ideal),
       format("<= %.2fx", k_max_auto_vs_ideal), wall / ideal <= k_max_auto_vs_ideal});
  outcome.figures.push_back(
      {"5 limited: --jobs auto answered 429 (worst)", format("%.1f %%", worst_share * 100),
       format("<= %.0f %%", k_max_auto_refused_share * 100), worst_share <= k_max_auto_refused_share});
  outcome.figures.push_back(
      {"5 limited: --jobs auto exit 0, report = --jobs 1", identical ? "yes" : "NO", "yes", identical});
  outcome.figures.push_back({"5 limited: --jobs 32 --retries 10 (shown)",
                             format("%.2fx", fixed.run_wall_seconds / ideal) +
                                 format(", %.0f 429s", static_cast<double>(fixed.refused)),
                             "-", true});

  server.set_rate_limit(std::nullopt);
  std::vector<Run> eight;
  std::vector<Run> unlimited;
  std::printf("\nthe same without a limit\n");
  print_header();
  for (int i = 0; i < repeat; ++i) {
    eight.push_back(bench.tarvik(with_jobs("8")));
    print_run("--jobs 8", eight.back());
    unlimited.push_back(bench.tarvik(with_jobs("auto")));
    print_run("--jobs auto", unlimited.back());
  }
  for (const auto* runs : {&eight, &unlimited}) {
    for (const Run& run : *runs) outcome.runs_ok = outcome.runs_ok && ok(run) && run.out == serial.out;
  }
  const double ratio = best(unlimited, [](const Run& r) { return r.run_wall_seconds; }) /
                       best(eight, [](const Run& r) { return r.run_wall_seconds; });
  outcome.figures.push_back({"5 unlimited: wall --jobs auto / --jobs 8", format("%.2fx", ratio),
                             format("<= %.2fx", k_max_auto_vs_jobs8), ratio <= k_max_auto_vs_jobs8});
}

// `subscriptions expiring` at 20 ms against a server that serves 8
// connections at once and keeps an idle one for 5 s, as cpp-httplib does by
// default on a small machine: a connection beyond the 8 waits until one of
// them closes. --jobs auto against --jobs 8.
void few_connections_figures(Launcher& launcher, const std::string& client, const fs::path& scratch,
                             int repeat, Outcome& outcome) {
  Bench bench(launcher, client, scratch / "few", FakeServer::Transport::Http, k_few_server_threads);
  bench.server().set_keep_alive(k_few_keep_alive);
  const std::string base = bench.server().base_url();
  widen_listen_backlog(std::atoi(base.substr(base.rfind(':') + 1).c_str()));
  bench.server().set_latency(k_latency);
  // A small run, where what finding the served connections costs shows
  // most, the figure's own, and a larger one.
  for (const std::uint64_t customers : {std::uint64_t{120}, k_customers, std::uint64_t{2000}}) {
    serve(bench.server(), k_limited_subscriptions_per_customer, customers);
    std::printf(
        "\nsubscriptions expiring: %llu customers x %llu subscriptions, %lld ms, a server of %zu threads "
        "with %lld s of keep-alive\n",
        static_cast<unsigned long long>(customers),
        static_cast<unsigned long long>(k_limited_subscriptions_per_customer),
        static_cast<long long>(k_latency.count()), k_few_server_threads,
        static_cast<long long>(k_few_keep_alive.count()));
    print_header();
    std::vector<Run> eight;
    std::vector<Run> adaptive;
    for (int i = 0; i < repeat; ++i) {
      eight.push_back(bench.tarvik(with_jobs("8")));
      print_run("--jobs 8", eight.back());
      adaptive.push_back(bench.tarvik(with_jobs("auto")));
      print_run("--jobs auto", adaptive.back());
    }
    bool identical = true;
    for (const auto* runs : {&eight, &adaptive}) {
      for (const Run& run : *runs) {
        identical = identical && ok(run) && run.out == eight.front().out && run.err == eight.front().err;
      }
    }
    const double wall_eight = best(eight, [](const Run& r) { return r.run_wall_seconds; });
    const double wall_auto = best(adaptive, [](const Run& r) { return r.run_wall_seconds; });
    double worst_auto = 0;
    for (const Run& run : adaptive) worst_auto = std::max(worst_auto, run.run_wall_seconds);
    const double ratio = worst_auto / wall_eight;
    const std::string name = "6 8 threads " + std::to_string(customers) + " customers: ";
    outcome.figures.push_back(
        {name + "auto (worst) / 8",
         format("%.2fx", ratio) + format(" (%.2f", worst_auto) + format(" / %.2f s)", wall_eight),
         format("<= %.1fx", k_max_auto_vs_jobs8_few_threads), ratio <= k_max_auto_vs_jobs8_few_threads});
    outcome.figures.push_back({name + "best auto (shown)", format("%.2f s", wall_auto), "-", true});
    outcome.figures.push_back(
        {name + "report auto vs 8", identical ? "identical" : "DIFFERENT", "identical", identical});
  }
}

// Slow start on an API without a limit: --jobs auto against --jobs 32 at
// 200 and 2,000 customers, 5 and 300 ms (shown, no target).
void slow_start_figures(Launcher& launcher, const std::string& client, const fs::path& scratch, int repeat,
                        Outcome& outcome) {
  for (const std::uint64_t customers : {200, 2000}) {
    for (const int latency : {5, 300}) {
      if (customers == 2000 && latency == 300) continue;  // a minute a run
      Bench bench(launcher, client, scratch / "slow-start");
      bench.server().set_keep_alive(std::chrono::seconds{60});
      const std::string base = bench.server().base_url();
      widen_listen_backlog(std::atoi(base.substr(base.rfind(':') + 1).c_str()));
      tarvik::bench::serve_data_set(bench.server().service(), customers, k_limited_subscriptions_per_customer,
                                    [](std::uint64_t c, std::uint64_t i) {
                                      return date_after(static_cast<std::int64_t>((c * 7 + i * 13) % 120));
                                    });
      bench.server().set_latency(std::chrono::milliseconds{latency});
      std::vector<Run> fixed;
      std::vector<Run> adaptive;
      for (int i = 0; i < repeat; ++i) {
        fixed.push_back(bench.tarvik(with_jobs("32")));
        adaptive.push_back(bench.tarvik(with_jobs("auto")));
      }
      const double ratio = best(adaptive, [](const Run& r) { return r.run_wall_seconds; }) /
                           best(fixed, [](const Run& r) { return r.run_wall_seconds; });
      outcome.figures.push_back({"7 slow start " + std::to_string(customers) + " customers " +
                                     std::to_string(latency) + " ms: auto / 32",
                                 format("%.2fx", ratio), "-", true});
    }
  }
}

// `export licenses --full` with --bulk against the listing per customer,
// 5,000 customers x 3 at 20 ms: under a limit of 100 GETs/s with --jobs
// auto, and without one with --jobs 8; the requests --bulk sends against
// the pages the two listings need; then --bulk's peak memory over 50,000
// customers x 3 at 0 ms. The slow per-customer runs under the limit go
// at most twice.
void bulk_figures(Bench& bench, int repeat, Outcome& outcome) {
  FakeServer& server = bench.server();
  const auto serve_bulk = [&](std::uint64_t customers) {
    tarvik::bench::serve_data_set(server.service(), customers, k_bulk_subscriptions_per_customer,
                                  [](std::uint64_t c, std::uint64_t i) {
                                    return date_after(static_cast<std::int64_t>((c * 7 + i * 13) % 120));
                                  });
  };
  const auto pages = [](std::uint64_t items) { return static_cast<double>((items + 99) / 100); };
  serve_bulk(k_bulk_customers);
  server.set_latency(k_latency);
  const std::vector<std::string> command = {"--format", "csv", "export", "licenses", "--full"};
  const auto args = [&](std::vector<std::string> options) {
    options.insert(options.end(), command.begin(), command.end());
    return options;
  };
  const tarvik::testing::RateLimit limit{.per_second = k_rate_limit, .depth = k_rate_limit_depth};
  std::printf(
      "\nexport licenses --full: %llu customers x %llu subscriptions, %lld ms, at most %.0f GETs/s "
      "(bucket of %.0f)\n",
      static_cast<unsigned long long>(k_bulk_customers),
      static_cast<unsigned long long>(k_bulk_subscriptions_per_customer),
      static_cast<long long>(k_latency.count()), k_rate_limit, k_rate_limit_depth);
  std::printf("  %-24s %8s %9s %8s\n", "run", "wall s", "requests", "429s");
  const auto print_limited = [](const char* label, const Run& run) {
    std::printf("  %-24s %8.3f %9zu %8zu  exit %d\n", label, run.run_wall_seconds, run.requests.size(),
                run.refused, run.tarvik_status);
    std::fflush(stdout);
  };
  std::vector<Run> limited_auto;
  std::vector<Run> limited_bulk;
  for (int i = 0; i < repeat; ++i) {
    if (i < 2) {
      server.set_rate_limit(limit);
      limited_auto.push_back(bench.tarvik(args({"--jobs", "auto"})));
      print_limited("--jobs auto", limited_auto.back());
    }
    server.set_rate_limit(limit);
    limited_bulk.push_back(bench.tarvik(args({"--bulk", "--jobs", "auto"})));
    print_limited("--bulk --jobs auto", limited_bulk.back());
  }
  server.set_rate_limit(std::nullopt);
  std::printf("\nthe same without a limit\n");
  print_header();
  std::vector<Run> eight;
  std::vector<Run> eight_bulk;
  for (int i = 0; i < repeat; ++i) {
    eight.push_back(bench.tarvik(args({"--jobs", "8"})));
    print_run("--jobs 8", eight.back());
    eight_bulk.push_back(bench.tarvik(args({"--bulk", "--jobs", "8"})));
    print_run("--bulk --jobs 8", eight_bulk.back());
  }

  const Run& reference = eight.front();
  bool identical = true;
  for (const auto* runs : {&limited_auto, &limited_bulk, &eight, &eight_bulk}) {
    for (const Run& run : *runs) {
      outcome.runs_ok = outcome.runs_ok && ok(run);
      identical = identical && run.out == reference.out;
    }
  }
  const auto wall = [](const Run& r) { return r.run_wall_seconds; };
  const double limited_ratio = best(limited_bulk, wall) / best(limited_auto, wall);
  const double unlimited_ratio = best(eight_bulk, wall) / best(eight, wall);
  const double allowed =
      k_max_bulk_requests_share *
      (pages(k_bulk_customers) + pages(k_bulk_customers * k_bulk_subscriptions_per_customer) + 2);
  // Counted without a limit: under one, the refusals that teach --jobs
  // auto the rate come on top (shown).
  std::size_t most_requests = 0;
  for (const Run& run : eight_bulk) most_requests = std::max(most_requests, run.requests.size());
  std::size_t most_limited = 0;
  std::size_t most_refused = 0;
  for (const Run& run : limited_bulk) {
    most_limited = std::max(most_limited, run.requests.size());
    most_refused = std::max(most_refused, run.refused);
  }
  outcome.figures.push_back({"8 bulk limited: wall --bulk / --jobs auto",
                             format("%.3fx", limited_ratio) + format(" (%.2f", best(limited_bulk, wall)) +
                                 format(" / %.2f s)", best(limited_auto, wall)),
                             format("<= %.2fx", k_max_bulk_vs_auto), limited_ratio <= k_max_bulk_vs_auto});
  outcome.figures.push_back({"8 bulk unlimited: wall --bulk / --jobs 8",
                             format("%.3fx", unlimited_ratio) + format(" (%.2f", best(eight_bulk, wall)) +
                                 format(" / %.2f s)", best(eight, wall)),
                             format("<= %.2fx", k_max_bulk_vs_jobs8),
                             unlimited_ratio <= k_max_bulk_vs_jobs8});
  outcome.figures.push_back({"8 bulk unlimited: requests sent (most)", std::to_string(most_requests),
                             format("<= %.0f", allowed), static_cast<double>(most_requests) <= allowed});
  outcome.figures.push_back({"8 bulk limited: requests sent, 429s (most; shown)",
                             std::to_string(most_limited) + ", " + std::to_string(most_refused), "-", true});
  outcome.figures.push_back(
      {"8 bulk: report = without --bulk", identical ? "identical" : "DIFFERENT", "identical", identical});

  server.set_latency(std::chrono::milliseconds{0});
  // Serves a data set, leaving no subscriptions to the customers of a
  // larger one before it (the organization's listing would still hold them).
  std::uint64_t served_customers = k_bulk_customers;
  const auto serve_only = [&](std::uint64_t customers, std::uint64_t per_customer) {
    tarvik::bench::serve_data_set(server.service(), customers, per_customer,
                                  [](std::uint64_t c, std::uint64_t i) {
                                    return date_after(static_cast<std::int64_t>((c * 7 + i * 13) % 120));
                                  });
    for (std::uint64_t c = customers + 1; c <= served_customers; ++c)
      server.service().set_subscriptions_json(c, {});
    served_customers = std::max(served_customers, customers);
  };
  const std::vector<std::string> to_file = {"--jobs", "8",        "--out", "licenses.csv",
                                            "export", "licenses", "--full"};
  const auto with_bulk = [&] {
    std::vector<std::string> options{"--bulk"};
    options.insert(options.end(), to_file.begin(), to_file.end());
    return options;
  };
  // Peak memory over 150,000 and 1,000,000 subscriptions, and what --bulk
  // holds above the same export without it, by subscription.
  struct Size {
    std::uint64_t customers;
    std::uint64_t per_customer;
    const char* name;
  };
  for (const Size& size : {Size{k_bulk_memory_customers, k_bulk_subscriptions_per_customer, "150,000"},
                           Size{10000, 100, "1,000,000"}}) {
    serve_only(size.customers, size.per_customer);
    std::printf(
        "\nexport licenses --full: %llu customers x %llu subscriptions, 0 ms, with and without --bulk\n",
        static_cast<unsigned long long>(size.customers), static_cast<unsigned long long>(size.per_customer));
    print_header();
    double peak = 0;
    double base = 0;
    for (int i = 0; i < std::min(repeat, 2); ++i) {
      const Run run = bench.tarvik(with_bulk(), "licenses.csv");
      print_run("--bulk --jobs 8", run);
      outcome.runs_ok = outcome.runs_ok && ok(run) && run.file_bytes > 0;
      peak = std::max(peak, mb(run.usage.peak_kib));
      const Run without = bench.tarvik(to_file, "licenses.csv");
      print_run("--jobs 8", without);
      outcome.runs_ok = outcome.runs_ok && ok(without) && without.file_bytes > 0;
      base = std::max(base, mb(without.usage.peak_kib));
    }
    const double per_subscription =
        (peak - base) * 1e6 / static_cast<double>(size.customers * size.per_customer);
    if (size.customers == k_bulk_memory_customers) {
      outcome.figures.push_back({"8 bulk 150,000 subscriptions: peak RSS", format("%.1f MB", peak),
                                 format("<= %.0f MB", k_max_bulk_rss_mb), peak <= k_max_bulk_rss_mb});
    } else {
      outcome.figures.push_back({std::string("8 bulk ") + size.name + " subscriptions: peak RSS (shown)",
                                 format("%.1f MB", peak), "-", true});
    }
    outcome.figures.push_back({std::string("8 bulk ") + size.name + " subscriptions: bytes above base",
                               format("%.0f B", per_subscription) + format(" (base %.1f MB)", base),
                               format("<= %.0f B", k_max_bulk_bytes_per_subscription),
                               per_subscription <= k_max_bulk_bytes_per_subscription});
  }

  // CPU of the whole export, with --bulk and without, on the data set of
  // figure 3 (1,000 customers x 100), at --jobs 1.
  serve_only(k_customers, k_export_subscriptions_per_customer);
  std::printf(
      "\nexport licenses --full: %llu customers x %llu subscriptions, 0 ms, CPU with and without --bulk\n",
      static_cast<unsigned long long>(k_customers),
      static_cast<unsigned long long>(k_export_subscriptions_per_customer));
  print_header();
  std::vector<Run> per_customer;
  std::vector<Run> bulk;
  for (int i = 0; i < repeat; ++i) {
    per_customer.push_back(bench.tarvik({"--format", "csv", "export", "licenses", "--full"}));
    print_run("--jobs 1", per_customer.back());
    bulk.push_back(bench.tarvik({"--bulk", "--format", "csv", "export", "licenses", "--full"}));
    print_run("--bulk --jobs 1", bulk.back());
  }
  bool same = true;
  for (const auto* runs : {&per_customer, &bulk}) {
    for (const Run& run : *runs) {
      outcome.runs_ok = outcome.runs_ok && ok(run);
      same = same && run.out == per_customer.front().out;
    }
  }
  const auto cpu = [](const Run& r) { return r.usage.cpu_seconds; };
  const double cpu_ratio = best(bulk, cpu) / best(per_customer, cpu);
  outcome.figures.push_back({"8 bulk 100,000 rows: CPU --bulk / without",
                             format("%.2fx", cpu_ratio) + format(" (%.2f", best(bulk, cpu)) +
                                 format(" / %.2f s)", best(per_customer, cpu)),
                             format("<= %.1fx", k_max_bulk_cpu_vs_per_customer),
                             cpu_ratio <= k_max_bulk_cpu_vs_per_customer});
  outcome.figures.push_back(
      {"8 bulk 100,000 rows: report = without --bulk", same ? "identical" : "DIFFERENT", "identical", same});
}

// Tokens renewed under load: while the renewal waits for its answer, the
// answers of the requests in flight come in, and the run must wait for the
// renewal, not go round for each of them. The same report with tokens that
// last the run beside it; the CPU time the renewals add, shared out over
// them, against the time each waits (latency and sign-in delay).
void renewal_figures(Bench& bench, int repeat, Outcome& outcome) {
  FakeServer& server = bench.server();
  serve(server, k_limited_subscriptions_per_customer);
  server.set_latency(k_latency);
  server.set_delay("/api/v1/connect/token", k_sign_in_delay);
  std::printf(
      "\nsubscriptions expiring --jobs 8: %llu customers x %llu subscriptions, %lld ms, tokens of "
      "%lld s (sign-in %lld ms more) beside tokens that last the run\n",
      static_cast<unsigned long long>(k_customers),
      static_cast<unsigned long long>(k_limited_subscriptions_per_customer),
      static_cast<long long>(k_latency.count()), static_cast<long long>(k_short_token.count()),
      static_cast<long long>(k_sign_in_delay.count()));
  print_header();
  std::vector<Run> lasting;
  std::vector<Run> renewing;
  std::size_t fewest_renewals = SIZE_MAX;
  for (int i = 0; i < repeat; ++i) {
    // The server's own clock stands still: no token expires there.
    server.set_expiring_tokens(std::chrono::hours{1}, std::chrono::seconds{0});
    lasting.push_back(bench.tarvik(with_jobs("8")));
    print_run("lasting tokens", lasting.back());
    server.set_expiring_tokens(k_short_token, std::chrono::seconds{0});
    renewing.push_back(bench.tarvik(with_jobs("8")));
    print_run("renewed tokens", renewing.back());
    const auto sign_ins = std::ranges::count_if(renewing.back().requests,
                                                [](const RecordedRequest& r) { return r.method == "POST"; });
    fewest_renewals =
        std::min(fewest_renewals, static_cast<std::size_t>(std::max<std::ptrdiff_t>(sign_ins - 1, 0)));
  }
  server.set_delay("/api/v1/connect/token", std::chrono::milliseconds{0});
  bool identical = true;
  for (const auto* runs : {&lasting, &renewing}) {
    for (const Run& run : *runs) {
      outcome.runs_ok = outcome.runs_ok && ok(run);
      identical = identical && run.out == lasting.front().out && run.err == lasting.front().err;
    }
  }
  const auto cpu = [](const Run& r) { return r.usage.cpu_seconds; };
  const double added = std::max(0.0, best(renewing, cpu) - best(lasting, cpu));
  const double waited = std::chrono::duration<double>(k_latency + k_sign_in_delay).count();
  const double per_renewal = fewest_renewals > 0 ? added / static_cast<double>(fewest_renewals) : 0;
  const double share = per_renewal / waited;
  outcome.figures.push_back(
      {"9 renewal under load: CPU / wait",
       format("%.3fx", share) + format(" (%.1f ms", per_renewal * 1e3) + format(" / %.0f ms)", waited * 1e3),
       format("<= %.2fx", k_max_renewal_cpu_share), fewest_renewals > 0 && share <= k_max_renewal_cpu_share});
  outcome.figures.push_back({"9 renewal under load: renewals a run (fewest)", std::to_string(fewest_renewals),
                             ">= 1", fewest_renewals >= 1});
  outcome.figures.push_back({"9 renewal under load: report = lasting tokens",
                             identical ? "identical" : "DIFFERENT", "identical", identical});
}

// `costs` beside `export licenses` over 5,000 customers x 3 at 0 ms, both
// as text for standard output at --jobs 8, with and without --bulk, in
// turns: the requests each sends (the same targets), and the CPU of costs
// over the export's. The prices are as partners' pages have them: every
// billing cycle, zero and missing prices, three currencies and none.
void costs_figures(Bench& bench, int repeat, Outcome& outcome) {
  FakeServer& server = bench.server();
  auto& service = server.service();
  service.set_organizations({{1, "Bench Partner"}});
  std::vector<tarvik::CustomerTenant> tenants;
  static constexpr std::int32_t cycles[] = {1, 2, 9, 5, 7, 8, 4, 3, 0};
  static constexpr const char* currencies[] = {"EUR", "NOK", "", "SEK"};
  for (std::uint64_t c = 1; c <= k_costs_customers; ++c) {
    tenants.push_back({c, "Customer " + std::to_string(c), "customer" + std::to_string(c) + ".example"});
    std::vector<tarvik::Subscription> subscriptions;
    for (std::uint64_t i = 0; i < k_costs_subscriptions_per_customer; ++i) {
      tarvik::Subscription s =
          tarvik::bench::make_subscription(c, i, date_after(static_cast<std::int64_t>((c + i) % 90)));
      const std::uint64_t n = c * k_costs_subscriptions_per_customer + i;
      s.billing_cycle = cycles[n % std::size(cycles)];
      if (n % 11 == 0) s.sales_price = 0.0;
      if (n % 13 == 0) s.sales_price.reset();
      if (const std::string currency = currencies[n % std::size(currencies)]; !currency.empty()) {
        if (n % 2 == 0)
          s.currency_code = currency;
        else
          s.currency = currency;
      }
      if (n % 17 == 0) s.status = 2;
      subscriptions.push_back(std::move(s));
    }
    service.set_subscriptions(c, subscriptions);
  }
  service.set_customers(tenants);
  server.set_latency(std::chrono::milliseconds{0});
  std::printf("\ncosts beside export licenses: %llu customers x %llu subscriptions, 0 ms, --jobs 8\n",
              static_cast<unsigned long long>(k_costs_customers),
              static_cast<unsigned long long>(k_costs_subscriptions_per_customer));
  print_header();
  const auto targets = [](const Run& run) {
    std::vector<std::string> all;
    for (const RecordedRequest& request : run.requests) all.push_back(request.method + " " + request.target);
    std::sort(all.begin(), all.end());
    return all;
  };
  for (const bool bulk : {false, true}) {
    std::vector<std::string> options = {"--jobs", "8"};
    if (bulk) options.insert(options.begin(), "--bulk");
    const auto args = [&](std::vector<std::string> command) {
      command.insert(command.begin(), options.begin(), options.end());
      return command;
    };
    std::vector<Run> exports;
    std::vector<Run> costs;
    // Which of the two goes first changes every round, so that neither
    // always runs on a machine the other has just warmed or loaded.
    for (int i = 0; i < repeat; ++i) {
      for (const bool export_turn : {i % 2 == 0, i % 2 != 0}) {
        if (export_turn) {
          exports.push_back(bench.tarvik(args({"export", "licenses"})));
          print_run(bulk ? "export --bulk" : "export", exports.back());
        } else {
          costs.push_back(bench.tarvik(args({"costs"})));
          print_run(bulk ? "costs --bulk" : "costs", costs.back());
        }
      }
    }
    bool same_requests = true;
    for (std::size_t i = 0; i < exports.size(); ++i) {
      outcome.runs_ok = outcome.runs_ok && ok(exports[i]) && ok(costs[i]);
      same_requests = same_requests && targets(exports[i]) == targets(costs[i]);
    }
    const auto cpu = [](const Run& r) { return r.usage.cpu_seconds; };
    const double ratio = best(costs, cpu) / best(exports, cpu);
    const std::string which = bulk ? " --bulk" : "";
    outcome.figures.push_back({"10 costs" + which + ": requests = the export's",
                               same_requests ? "the same" : "DIFFERENT", "the same", same_requests});
    outcome.figures.push_back({"10 costs" + which + ": CPU / the export's",
                               format("%.3fx", ratio) + format(" (%.3f", best(costs, cpu)) +
                                   format(" / %.3f s)", best(exports, cpu)),
                               format("<= %.2fx", k_max_costs_cpu_vs_export),
                               ratio <= k_max_costs_cpu_vs_export});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::cerr << "usage: " << argv[0] << "\n";
    return 2;
  }
  // The requests go to the server on loopback, never through a proxy.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);

  int repeat = 5;
  if (const char* text = std::getenv("TARVIK_BENCH_REPEAT")) repeat = std::max(1, std::atoi(text));
  const fs::path scratch = fs::temp_directory_path() / ("tarvik-parallel-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);

  Launcher launcher;
  Bench bench(launcher, (fs::read_symlink("/proc/self/exe").parent_path() / "parallel_bench_client").string(),
              scratch);
  // A connection counts once even if a busy machine stalls a client for
  // more than the fake server's usual second of keep-alive.
  bench.server().set_keep_alive(std::chrono::seconds{60});
  const std::string base = bench.server().base_url();
  widen_listen_backlog(std::atoi(base.substr(base.rfind(':') + 1).c_str()));
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  loadavg >> load;
  std::printf("parallel_bench: %u cores, load average %s, best of %d rounds\n",
              std::thread::hardware_concurrency(), load.c_str(), repeat);
  Outcome outcome;
  const char* parts = std::getenv("TARVIK_BENCH_PARTS");
  const auto wanted = [&](char part) { return parts == nullptr || std::strchr(parts, part) != nullptr; };
  if (wanted('1')) jobs_figures(bench, repeat, outcome);
  if (wanted('2')) per_request_figures(bench, repeat, outcome);
  if (wanted('3')) {
    const char* baseline = std::getenv("TARVIK_BENCH_BASELINE");
    std::vector<std::uint64_t> sizes{100000, 1000000};
    if (const char* text = std::getenv("TARVIK_BENCH_EXPORT_ROWS"))
      sizes = {std::strtoull(text, nullptr, 10)};
    for (const std::uint64_t rows : sizes) {
      export_figures(bench, baseline, std::max<std::uint64_t>(1, rows / k_export_subscriptions_per_customer),
                     repeat, outcome);
    }
  }
  if (wanted('4')) {
    tls_figures(launcher,
                (fs::read_symlink("/proc/self/exe").parent_path() / "parallel_bench_client").string(),
                scratch, repeat, outcome);
  }
  if (wanted('5')) auto_figures(bench, repeat, outcome);
  if (wanted('7')) {
    slow_start_figures(launcher,
                       (fs::read_symlink("/proc/self/exe").parent_path() / "parallel_bench_client").string(),
                       scratch, repeat, outcome);
  }
  if (wanted('6')) {
    few_connections_figures(
        launcher, (fs::read_symlink("/proc/self/exe").parent_path() / "parallel_bench_client").string(),
        scratch, repeat, outcome);
  }
  if (wanted('8')) bulk_figures(bench, repeat, outcome);
  if (wanted('9')) renewal_figures(bench, repeat, outcome);
  if (wanted('0')) costs_figures(bench, repeat, outcome);
  const std::vector<Figure>& figures = outcome.figures;
  const bool runs_ok = outcome.runs_ok;

  std::printf("\n%-48s %-28s %-12s %s\n", "figure", "measured", "target", "result");
  bool all_pass = runs_ok;
  for (const Figure& f : figures) {
    std::printf("%-48s %-28s %-12s %s\n", f.name.c_str(), f.measured.c_str(), f.target.c_str(),
                f.pass ? "pass" : "FAIL");
    all_pass = all_pass && f.pass;
  }
  if (!runs_ok) std::printf("a run failed: see the exit statuses above\n");

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return all_pass ? 0 : 1;
}
