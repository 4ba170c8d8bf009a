// Runs `export licenses --full` against the fake Cloud-iQ server with 1,000
// customers of 100 subscriptions each (100,000 rows) in CSV, JSON and ODS,
// and reports the client's CPU time and peak resident memory per format.
//
// The server lives in a process of its own, and every measured run in a
// fresh child process, so that neither the server's data set nor an earlier
// run counts towards a run's figures. The "read only" run fetches and
// parses every page without writing anything: the difference to it is what
// the writing costs. Set TARVIK_BENCH_KEEP to keep the written files.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
#include "report/report.hpp"

namespace {

using tarvik::ApiClient;
using tarvik::HttpClient;
using tarvik::OutputFormat;

// With the constant below, this gives 1,000 x 100 = 100,000 rows, the count a complete "read only"
// run reports.
constexpr std::uint64_t k_customers = 1000;
constexpr std::uint64_t k_subscriptions_per_customer = 100;

// Serves the data set until the parent closes `control`; first writes the
// server's base address to `report`.
[[noreturn]] void serve(int report, int control) {
  tarvik::testing::FakeServer server;
  // The data set is in place before the address goes out, so no client can connect while customers
  // are still missing. Both arguments are ignored: every subscription ends on the same date.
  tarvik::bench::serve_data_set(
      server.service(), k_customers, k_subscriptions_per_customer,
      [](std::uint64_t, std::uint64_t) { return std::string("2025-03-31T00:00:00Z"); });
  const std::string base = server.base_url() + "\n";
  // The newline ends the address: main() reads up to it and drops it.
  if (::write(report, base.data(), base.size()) < 0) std::_Exit(1);
  ::close(report);
  char byte;
  // Nothing is ever sent on this pipe. read() blocks until every copy of the write end is closed,
  // then returns 0, which ends the loop and the process.
  while (::read(control, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

// The defaults are what a run keeps when its child dies before reporting: zeros and an empty
// outcome, which main() counts as failed.
struct Figures {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  long peak_kib = 0;
  std::uintmax_t output_bytes = 0;
  // Starts with "ok" on success and is otherwise the error text; main() tests the prefix.
  std::string outcome;
};

// Runs `job` in a child process and returns what it measured.
Figures measure(const std::function<std::string()>& job, const std::filesystem::path& output) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Taken inside the child, so the time of fork() is left out, while creating the client, which
    // each job does itself, is counted.
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = job();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system time together: 1 s + 250,000 us and 0 s + 500,000 us give 1 + 0.75 = 1.75 s.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ostringstream line;
    // The outcome goes last because it may hold spaces, as in "1.75 2.1 51200 ok (100000
    // subscriptions)"; the parent takes three numbers and then the rest of the line.
    line << cpu << ' ' << wall << ' ' << usage.ru_maxrss << ' ' << outcome << '\n';
    const std::string text = line.str();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) std::_Exit(1);
    // Leaves without flushing stdio, so table text the parent had buffered at the fork is not
    // printed a second time.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  // Ends at end of file, which comes only because the parent has closed its own write end above.
  // Reading before waitpid() also keeps a child from blocking on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  Figures figures;
  std::istringstream fields(text);
  fields >> figures.cpu_seconds >> figures.wall_seconds >> figures.peak_kib;
  std::getline(fields >> std::ws, figures.outcome);
  std::error_code ec;
  // An empty path means the run writes no file, and the size stays 0. With the error code, a
  // missing file does not throw and end the benchmark.
  if (!output.empty()) figures.output_bytes = std::filesystem::file_size(output, ec);
  return figures;
}

// Called within a measured child, so a failure ends that child alone; its empty outcome then marks
// the run as failed.
ApiClient connect(const std::string& base) {
  auto client = HttpClient::create();
  if (!client) {
    std::cerr << client.error() << '\n';
    std::_Exit(1);
  }
  return ApiClient(std::move(*client), base, "test-token", 1);
}

// Each customer's list is dropped before the next is fetched, so peak memory does not grow with
// the number of rows. The first error ends the run and becomes its outcome.
std::string read_only(const std::string& base) {
  ApiClient api = connect(base);
  const auto customers = api.get_customers();
  if (!customers) return customers.error();
  std::size_t rows = 0;
  for (const auto& customer : *customers) {
    const auto subscriptions = api.get_subscriptions(customer.id);
    if (!subscriptions) return subscriptions.error();
    rows += subscriptions->size();
  }
  return "ok (" + std::to_string(rows) + " subscriptions)";
}

std::string export_to(const std::string& base, OutputFormat format, const std::filesystem::path& directory,
                      const std::string& name) {
  ApiClient api = connect(base);
  tarvik::ListingPerCustomer subscriptions(api);
  tarvik::ReportOutput output(directory / name, name);
  std::ostringstream err;
  tarvik::ReportContext ctx{.api = api,
                            .subscriptions = subscriptions,
                            .format = format,
                            .out = output.text(),
                            .err = err,
                            .now = [] { return std::chrono::system_clock::now(); },
                            .cwd = directory,
                            .sink = output,
                            .temp_dir = directory};
  // The export runs first, as the argument; finish() then gets its result, and what finish()
  // returns decides the outcome.
  const auto result = output.finish(tarvik::export_licenses(ctx, true));
  return result ? "ok" : result.error().text;
}

}  // namespace

int main() {
  int report[2];
  int control[2];
  // Both pipes must exist before the fork for the two processes to share them.
  if (::pipe(report) != 0 || ::pipe(control) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(report[0]);
    ::close(control[1]);
    // Never returns, so the server process cannot run on into the parent's code. Its copy of the
    // control pipe's write end is closed first, or it would wait for itself forever.
    serve(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  std::string base;
  char byte;
  while (::read(report[0], &byte, 1) == 1 && byte != '\n') base += byte;
  ::close(report[0]);

  // The process id keeps benchmarks running at the same time out of each other's files.
  const auto directory =
      std::filesystem::temp_directory_path() / ("tarvik-export-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);

  struct Run {
    const char* label;
    std::function<std::string()> job;
    std::string file;
  };
  // The jobs hold references to `base` and `directory`, which outlive them in main(); each child
  // works on its own copy of both.
  const std::vector<Run> runs = {
      {"read only", [&] { return read_only(base); }, ""},
      {"csv", [&] { return export_to(base, OutputFormat::Csv, directory, "bench.csv"); }, "bench.csv"},
      {"json", [&] { return export_to(base, OutputFormat::Json, directory, "bench.json"); }, "bench.json"},
      {"ods", [&] { return export_to(base, OutputFormat::Ods, directory, "bench.ods"); }, "bench.ods"},
  };

  std::printf("export licenses --full: %llu customers x %llu subscriptions\n",
              static_cast<unsigned long long>(k_customers),
              static_cast<unsigned long long>(k_subscriptions_per_customer));
  std::printf("%-10s %10s %10s %12s %14s  %s\n", "run", "cpu s", "wall s", "peak MiB", "output bytes",
              "outcome");
  bool all_ok = true;
  for (const Run& run : runs) {
    // One run at a time: measure() returns only after its child has ended, so runs do not compete
    // with each other.
    const Figures f = measure(run.job, run.file.empty() ? std::filesystem::path{} : directory / run.file);
    // Peak memory arrives in KiB: 51,200 is shown as 50.0 MiB.
    std::printf("%-10s %10.3f %10.3f %12.1f %14ju  %s\n", run.label, f.cpu_seconds, f.wall_seconds,
                static_cast<double>(f.peak_kib) / 1024.0, f.output_bytes, f.outcome.c_str());
    std::fflush(stdout);
    // A failed run does not stop the later ones; it only changes the exit status.
    all_ok = all_ok && f.outcome.starts_with("ok");
  }

  // Being set is enough, even to an empty value.
  if (std::getenv("TARVIK_BENCH_KEEP") == nullptr) {
    std::filesystem::remove_all(directory);
  } else {
    std::printf("files kept in %s\n", directory.c_str());
  }
  ::close(control[1]);
  // The control pipe must be closed before this wait, since that is what makes the server exit;
  // the other way round both would wait forever.
  int status = 0;
  ::waitpid(server, &status, 0);
  // Only the outcomes count here: no time or memory figure has a target.
  return all_ok ? 0 : 1;
}
