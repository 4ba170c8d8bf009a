#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "main/driver.hpp"
#include "report/report.hpp"
#include "util/environment.hpp"

namespace tarvik::testing {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` under the directory (parents made) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;
  // Returns the contents of `name` under the directory.
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Pins a clock at one instant.
Clock fixed_clock(std::chrono::system_clock::time_point now);

// Returns 2025-06-01 12:00:00 UTC, the instant most report tests pin.
std::chrono::system_clock::time_point test_now();

struct Invocation {
  std::vector<std::string> args = {};  // without the program name
  Environment env = {};
  std::filesystem::path cwd = {};  // defaults to a fresh temporary directory
  std::string input = {};          // standard input
  Clock now = fixed_clock(test_now());
  HttpOptions http = {};
  std::string api_base = "http://127.0.0.1:9";  // nothing listens there
  // Texts that must never show up in any output of the run, besides the
  // client secret and password of `env`.
  std::vector<std::string> secrets = {"test-token", "secret-token"};
  bool err_is_terminal = false;  // standard error counts as a terminal
  bool out_is_terminal = false;  // standard output counts as a terminal
  RunLimits limits = {};         // the run's bounds, as low as a test needs
  int terminal_fd = -1;          // standard input's terminal, where answers are typed
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the whole program in-process and captures its streams. It fails the
// current test if a secret of the invocation (client secret, password, or
// one of `secrets`) shows up in any of them.
RunResult run_tarvik(Invocation invocation);

// Returns the four credential variables, set so that no prompt is needed.
Environment credentials_env();

// Returns the banner the program prints first on standard error.
std::string banner();

// Runs the built binary as a process with the given arguments, environment
// and standard input, and captures its streams and exit status. With
// `close_stdout` the process starts with descriptor 1 closed; with
// `stdout_to` its standard output is that file (such as /dev/full).
RunResult run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const std::string& input = "", bool close_stdout = false,
                     const std::string& stdout_to = "");

}  // namespace tarvik::testing
