// `export licenses --full` to XLSX against the same export to CSV, and
// against what a partner would write instead: a Python script with the
// xlsxwriter module (constant-memory mode) that turns the CSV export into
// the same sheet (xlsx_baseline.py). 100,000 rows (1,000 customers x 100),
// then 1,000,000 (10,000 x 100) for memory. Figures, side by side in one run:
//
//   1. XLSX CPU / CSV CPU, 100,000 rows              at most 1.6x
//   2. XLSX peak resident memory, 100,000 rows       at most 60 MB
//   3. XLSX peak resident memory, 1,000,000 rows     at most 60 MB
//   4. tarvik's whole XLSX export (fetching included) CPU / the script's CPU
//                                                    at most 0.5x
//
// The server lives in a process of its own and every tarvik run in a
// fresh child (the export in-process, as the driver runs it), so neither
// the server's data set nor an earlier run counts; the script is a process
// of its own too. CPU is the least of TARVIK_BENCH_REPEAT rounds (3),
// memory the most. Exits with 0 only when every figure meets its target.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "api/api_client.hpp"
#include "api/subscription_source.hpp"
#include "bench_data.hpp"
#include "export/licenses.hpp"
#include "fake_server.hpp"
#include "main/driver.hpp"
#include "main/report_output.hpp"
#include "process_usage.hpp"

namespace {

namespace fs = std::filesystem;
using tarvik::OutputFormat;

constexpr double k_max_cpu_vs_csv = 1.6;
constexpr double k_max_peak_mb = 60;
constexpr double k_max_cpu_vs_python = 0.5;

// A fake Cloud-iQ server with `customers` customers of 100 subscriptions
// each, in a process of its own until the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(std::uint64_t customers) {
    int report[2];
    if (::pipe(report) != 0 || ::pipe(control_) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(control_[1]);
      tarvik::testing::FakeServer server;
      tarvik::bench::serve_data_set(server.service(), customers, 100, [](std::uint64_t, std::uint64_t) {
        return std::string("2025-03-31T00:00:00Z");
      });
      const std::string base = server.base_url() + "\n";
      if (::write(report[1], base.data(), base.size()) < 0) std::_Exit(1);
      ::close(report[1]);
      char byte;
      while (::read(control_[0], &byte, 1) > 0) {
      }
      std::_Exit(0);
    }
    ::close(report[1]);
    ::close(control_[0]);
    char byte;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n') base_ += byte;
    ::close(report[0]);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    ::close(control_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  int control_[2] = {-1, -1};
  std::string base_;
};

struct Figures {
  double cpu_seconds = 0;
  long peak_kib = 0;
  std::string outcome;
};

// Runs the full export to `path` in a fresh child and returns its CPU time,
// peak memory and outcome.
Figures export_in_child(const std::string& base, OutputFormat format, const fs::path& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    tarvik::keep_freed_memory();
    tarvik::ApiClient api(tarvik::HttpClient::create().value(), base, "test-token", 1);
    tarvik::ListingPerCustomer subscriptions(api);
    tarvik::ReportOutput output(path, path.filename().string());
    std::ostringstream err;
    tarvik::ReportContext ctx{.api = api,
                              .subscriptions = subscriptions,
                              .format = format,
                              .out = output.text(),
                              .err = err,
                              .now = [] { return tarvik::bench::bench_now(); },
                              .cwd = path.parent_path(),
                              .sink = output,
                              .temp_dir = path.parent_path(),
                              .sheet = {"Licenses", "License overview"}};
    const auto result = output.finish(tarvik::export_licenses(ctx, true));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::ostringstream line;
    line << tarvik::bench::seconds(usage.ru_utime) + tarvik::bench::seconds(usage.ru_stime) << ' '
         << usage.ru_maxrss << ' ' << (result ? std::string("ok") : result.error().text) << '\n';
    const std::string text = line.str();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures figures;
  std::istringstream fields(text);
  fields >> figures.cpu_seconds >> figures.peak_kib;
  std::getline(fields >> std::ws, figures.outcome);
  return figures;
}

// The least CPU and the most memory of `rounds` runs.
Figures best_of(int rounds, const std::function<Figures()>& run) {
  Figures best{.cpu_seconds = 1e9, .peak_kib = 0, .outcome = "ok"};
  for (int round = 0; round < rounds; ++round) {
    const Figures f = run();
    best.cpu_seconds = std::min(best.cpu_seconds, f.cpu_seconds);
    best.peak_kib = std::max(best.peak_kib, f.peak_kib);
    if (f.outcome != "ok") best.outcome = f.outcome;
  }
  return best;
}

double megabytes(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

bool report(const char* figure, double value, double target, const char* unit, const std::string& detail) {
  const bool pass = value <= target;
  std::printf("%-52s %8.2f%s  target <= %.1f%s  %s  (%s)\n", figure, value, unit, target, unit,
              pass ? "pass" : "FAIL", detail.c_str());
  std::fflush(stdout);
  return pass;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarvik-xlsx-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int rounds = std::getenv("TARVIK_BENCH_REPEAT") ? std::atoi(std::getenv("TARVIK_BENCH_REPEAT")) : 3;
  bool all_pass = true;
  char detail[160];
  {
    const ServerProcess server(1000);
    const Figures csv =
        best_of(rounds, [&] { return export_in_child(server.base(), OutputFormat::Csv, dir / "l.csv"); });
    const Figures xlsx =
        best_of(rounds, [&] { return export_in_child(server.base(), OutputFormat::Xlsx, dir / "l.xlsx"); });
    tarvik::bench::Usage python{.cpu_seconds = 1e9};
    for (int round = 0; round < rounds; ++round) {
      const auto p =
          tarvik::bench::run_process({"/usr/bin/python3", TARVIK_SOURCE_DIR "/bench/xlsx_baseline.py",
                                      dir / "l.csv", dir / "python.xlsx"},
                                     dir / "python.out", dir / "python.err");
      if (p.exit_status != 0) {
        std::fprintf(stderr, "xlsx_baseline.py failed (needs python3-xlsxwriter); see %s\n",
                     (dir / "python.err").c_str());
        return 1;
      }
      python.cpu_seconds = std::min(python.cpu_seconds, p.cpu_seconds);
      python.peak_kib = std::max(python.peak_kib, p.peak_kib);
    }
    if (csv.outcome != "ok" || xlsx.outcome != "ok") {
      std::fprintf(stderr, "an export failed: csv %s, xlsx %s\n", csv.outcome.c_str(), xlsx.outcome.c_str());
      return 1;
    }
    std::printf("export licenses --full, 100,000 rows; xlsx %ju bytes, script's %ju bytes\n",
                fs::file_size(dir / "l.xlsx"), fs::file_size(dir / "python.xlsx"));
    std::snprintf(detail, sizeof detail, "%.3f / %.3f s", xlsx.cpu_seconds, csv.cpu_seconds);
    all_pass &= report("1. XLSX CPU / CSV CPU, 100,000 rows", xlsx.cpu_seconds / csv.cpu_seconds,
                       k_max_cpu_vs_csv, "x", detail);
    std::snprintf(detail, sizeof detail, "CSV %.1f MB", megabytes(csv.peak_kib));
    all_pass &=
        report("2. XLSX peak RSS, 100,000 rows", megabytes(xlsx.peak_kib), k_max_peak_mb, " MB", detail);
    std::snprintf(detail, sizeof detail, "%.3f / %.3f s; script's peak %.1f MB", xlsx.cpu_seconds,
                  python.cpu_seconds, megabytes(python.peak_kib));
    all_pass &= report("4. tarvik XLSX CPU / Python xlsxwriter CPU", xlsx.cpu_seconds / python.cpu_seconds,
                       k_max_cpu_vs_python, "x", detail);
  }
  {
    const ServerProcess server(10000);
    const Figures xlsx = export_in_child(server.base(), OutputFormat::Xlsx, dir / "m.xlsx");
    if (xlsx.outcome != "ok") {
      std::fprintf(stderr, "the 1,000,000-row export failed: %s\n", xlsx.outcome.c_str());
      return 1;
    }
    std::snprintf(detail, sizeof detail, "%.3f s CPU, %ju bytes", xlsx.cpu_seconds,
                  fs::file_size(dir / "m.xlsx"));
    all_pass &=
        report("3. XLSX peak RSS, 1,000,000 rows", megabytes(xlsx.peak_kib), k_max_peak_mb, " MB", detail);
  }
  if (std::getenv("TARVIK_BENCH_KEEP") == nullptr) {
    fs::remove_all(dir);
  } else {
    std::printf("files kept in %s\n", dir.c_str());
  }
  return all_pass ? 0 : 1;
}
