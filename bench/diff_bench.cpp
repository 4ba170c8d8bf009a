// Compares `tarvik diff` with what a partner would write instead, a Python
// script of csv.DictReader (json.load) and dicts (diff_baseline.py), on two
// full exports of 100,000 rows, as CSV and as JSON. Each program is a
// process of its own; CPU time and peak memory come from wait4(). Exits
// with 0 only when every figure meets its target.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "api/subscription_source.hpp"
#include "bench_data.hpp"
#include "export/licenses.hpp"
#include "fake_server.hpp"
#include "main/report_output.hpp"
#include "process_usage.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::bench::run_process;
using tarvik::bench::Usage;

namespace {

constexpr std::uint64_t k_customers = 1000;
constexpr std::uint64_t k_per_customer = 100;
constexpr double k_max_cpu_vs_python = 0.2;
constexpr double k_max_rss_vs_file = 3.0;

// Writes the full export of the data set `service` serves to `path`, as
// `tarvik --out {path} export licenses --full` would.
void export_to(const fs::path& path, const tarvik::testing::FakeServer& server, tarvik::OutputFormat format) {
  using namespace tarvik;
  ApiClient api(HttpClient::create().value(), server.base_url(), "test-token", 1);
  ListingPerCustomer subscriptions(api);
  ReportOutput output(path, path.filename().string());
  std::ostringstream err;
  ReportContext ctx{.api = api,
                    .subscriptions = subscriptions,
                    .format = format,
                    .out = output.text(),
                    .err = err,
                    .now = [] { return bench::bench_now(); },
                    .cwd = path.parent_path(),
                    .sink = output,
                    .temp_dir = path.parent_path()};
  if (const auto done = output.finish(export_licenses(ctx, true)); !done) {
    std::cerr << err.str() << done.error().text << "\n";
  }
}

// Writes last month's and this month's full exports in both formats: in
// every hundred rows of this month one has more seats, one is gone and one
// is new.
void write_exports(const fs::path& dir) {
  using namespace tarvik;
  testing::FakeServer old_server;
  testing::FakeServer new_server;
  std::vector<CustomerTenant> customers;
  for (std::uint64_t c = 1; c <= k_customers; ++c) {
    customers.push_back({c, "Customer " + std::to_string(c), "customer" + std::to_string(c) + ".example"});
    std::vector<Subscription> old_list;
    std::vector<Subscription> new_list;
    for (std::uint64_t i = 0; i < k_per_customer; ++i) {
      Subscription subscription = bench::make_subscription(c, i);
      old_list.push_back(subscription);
      if (i % 100 == 1) subscription.quantity = *subscription.quantity + 1;
      if (i % 100 != 2) new_list.push_back(subscription);
      if (i % 100 == 3) new_list.push_back(bench::make_subscription(c, i + 500));
    }
    old_server.service().set_subscriptions(c, old_list);
    new_server.service().set_subscriptions(c, new_list);
  }
  old_server.service().set_customers(customers);
  new_server.service().set_customers(customers);
  for (const auto format : {OutputFormat::Csv, OutputFormat::Json}) {
    const std::string ext = format == OutputFormat::Json ? ".json" : ".csv";
    export_to(dir / ("old" + ext), old_server, format);
    export_to(dir / ("new" + ext), new_server, format);
  }
}

std::size_t lines_of(const fs::path& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarvik-diff-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The data set is made in a child, so that the processes this one starts
  // do not inherit its peak memory.
  if (const pid_t child = fork(); child == 0) {
    write_exports(dir);
    std::_Exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
  }
  const int rounds = std::getenv("TARVIK_BENCH_REPEAT") ? std::atoi(std::getenv("TARVIK_BENCH_REPEAT")) : 5;
  bool all_pass = true;
  std::cout << std::fixed << std::setprecision(2);
  for (const std::string ext : {".csv", ".json"}) {
    const fs::path old_file = dir / ("old" + ext);
    const fs::path new_file = dir / ("new" + ext);
    Usage tarvik{.cpu_seconds = 1e9};
    Usage python{.cpu_seconds = 1e9};
    for (int round = 0; round < rounds; ++round) {
      const Usage t = run_process({TARVIK_BINARY, "--format", "csv", "diff", old_file, new_file},
                                  dir / "tarvik.out", "/dev/null");
      const Usage p =
          run_process({"python3", TARVIK_SOURCE_DIR "/bench/diff_baseline.py", old_file, new_file},
                      dir / "python.out", "/dev/null");
      if (t.exit_status != 0 || p.exit_status != 0) {
        std::cerr << "a run failed: tarvik " << t.exit_status << ", python " << p.exit_status << "\n";
        return 1;
      }
      tarvik = {.cpu_seconds = std::min(tarvik.cpu_seconds, t.cpu_seconds),
                .peak_kib = std::max(tarvik.peak_kib, t.peak_kib)};
      python = {.cpu_seconds = std::min(python.cpu_seconds, p.cpu_seconds),
                .peak_kib = std::max(python.peak_kib, p.peak_kib)};
    }
    const double file_mb =
        static_cast<double>(std::max(fs::file_size(old_file), fs::file_size(new_file))) / 1e6;
    const double rss_mb = static_cast<double>(tarvik.peak_kib) * 1024 / 1e6;
    const double cpu_ratio = tarvik.cpu_seconds / python.cpu_seconds;
    const bool same_changes = lines_of(dir / "tarvik.out") == lines_of(dir / "python.out");
    const bool cpu_pass = cpu_ratio <= k_max_cpu_vs_python;
    const bool rss_pass = rss_mb <= k_max_rss_vs_file * file_mb;
    all_pass = all_pass && cpu_pass && rss_pass && same_changes;
    std::cout << ext.substr(1) << ": tarvik CPU / python CPU  " << cpu_ratio << "x (" << tarvik.cpu_seconds
              << " / " << python.cpu_seconds << " s)  target <= " << k_max_cpu_vs_python << "x  "
              << (cpu_pass ? "pass" : "FAIL") << "\n"
              << ext.substr(1) << ": tarvik peak RSS / larger file  " << rss_mb / file_mb << "x (" << rss_mb
              << " / " << file_mb << " MB; python " << static_cast<double>(python.peak_kib) * 1024 / 1e6
              << " MB)  target <= " << k_max_rss_vs_file << "x  " << (rss_pass ? "pass" : "FAIL") << "\n"
              << ext.substr(1) << ": change lines tarvik " << lines_of(dir / "tarvik.out") << ", python "
              << lines_of(dir / "python.out") << "  " << (same_changes ? "same" : "DIFFER") << "\n";
  }
  fs::remove_all(dir);
  return all_pass ? 0 : 1;
}
