/*
 * Runs the program under test in two ways and returns its exit status with the captured text.
 * run_tarvik() calls run() inside the test process on string streams and then searches both
 * outputs for secrets, while run_binary() spawns the built executable with its descriptors pointed
 * at files. Both use TempDir for a private directory that vanishes with the object. The proxy
 * variables are set during static initialization, before a test body can send a request to a
 * loopback server.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "build_settings.hpp"
#include "main/driver.hpp"

namespace tarvik::testing {
namespace {

// The fake servers listen on loopback; a proxy set in the environment of a
// test run must not take those requests elsewhere.
const bool loopback_bypasses_proxies = [] {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  return true;
}();

// A file that cannot be opened reads as "". run_binary() needs this when standard output was
// closed or sent elsewhere, since no "stdout" file exists then.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TempDir::TempDir() {
  // The process id keeps parallel test processes apart and the counter the objects of one process:
  // the third one of process 4242 gets "tarvik-test-4242-2".
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("tarvik-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids come round again, so a directory left by a killed run is removed first.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, and removal needs them back. The error
  // code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  const auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string TempDir::read(const std::string& name) const { return slurp(path_ / name); }

Clock fixed_clock(std::chrono::system_clock::time_point now) {
  return [now] { return now; };
}

std::chrono::system_clock::time_point test_now() {
  using namespace std::chrono;
  return sys_days{year{2025} / June / 1} + hours{12};
}

Environment credentials_env() {
  return {{"CRAYON_CLIENT_ID", "client-id"},
          {"CRAYON_CLIENT_SECRET", "client-s3cret"},
          {"CRAYON_USERNAME", "admin@example.com"},
          {"CRAYON_PASSWORD", "pa55word"}};
}

std::string banner() {
  std::string rule;
  for (int i = 0; i < 46; ++i) rule += "─";
  return "\n" + rule + "\n  tarvik v" + std::string(build::version) + " — MS CSP Management CLI\n  by " +
         build::maker + "\n  " + build::homepage + "\n" + rule + "\n\n";
}

RunResult run_tarvik(Invocation invocation) {
  // Declared out here so that the directory lives until the run is over.
  std::optional<TempDir> scratch;
  if (invocation.cwd.empty()) {
    scratch.emplace();
    invocation.cwd = scratch->path();
  }
  std::istringstream in(invocation.input);
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> args{"tarvik"};
  args.insert(args.end(), invocation.args.begin(), invocation.args.end());
  // Copied before the move below, because the secret check still needs the variables.
  const Environment given = invocation.env;

  RunContext context{.args = std::move(args),
                     .env = std::move(invocation.env),
                     .cwd = invocation.cwd,
                     .in = in,
                     .out = out,
                     .err = err,
                     .terminal_fd = invocation.terminal_fd,
                     .err_is_terminal = invocation.err_is_terminal,
                     .out_is_terminal = invocation.out_is_terminal,
                     .now = invocation.now,
                     .http = invocation.http,
                     .api_base = invocation.api_base,
                     .limits = invocation.limits};
  // Braced members are evaluated in order, so run() has finished before the streams are read.
  RunResult result{.status = run(context), .out = out.str(), .err = err.str()};

  // These entries are not filtered by length: an empty one would be found in every output.
  std::vector<std::string> secrets = invocation.secrets;
  for (const char* name : {"CRAYON_CLIENT_SECRET", "CRAYON_PASSWORD"}) {
    if (auto it = given.find(name); it != given.end() && it->second.size() >= 4)
      secrets.push_back(it->second);
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << "secret on standard output: " << secret;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << "secret on standard error: " << secret;
  }
  return result;
}

RunResult run_binary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input, bool close_stdout, const std::string& stdout_to) {
  TempDir dir;
  const auto in_path = dir.write("stdin", input);
  const auto out_path = dir.path() / "stdout";
  const auto err_path = dir.path() / "stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order added, so a relative stdout_to is resolved
  // before the change of directory.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  if (close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    const std::string target = stdout_to.empty() ? out_path.string() : stdout_to;
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());

  std::vector<std::string> argv_text{TARVIK_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // This is the child's whole environment; it inherits nothing, not even the proxy variables set
  // above.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  RunResult result;
  if (posix_spawn(&pid, TARVIK_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is reported as shells do, so SIGKILL (9) gives 137. If the spawn fails, status
    // stays -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace tarvik::testing
