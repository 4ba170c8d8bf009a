#pragma once

// Runs a benchmarked program as a process of its own and reads what the
// kernel tells of its CPU time and peak memory; shared by the benches.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace tarvik::bench {

struct Usage {
  double cpu_seconds = 0;  // user + system
  double system_seconds = 0;
  long minor_faults = 0;
  double wall_seconds = 0;
  long peak_kib = 0;
  int exit_status = -1;
};

inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs the program with the arguments, standard output to `out_path` and
// standard error to `err_path`, and returns what wait4() tells of it.
inline Usage run_process(const std::vector<std::string>& argv_text, const std::filesystem::path& out_path,
                         const std::filesystem::path& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> copy = argv_text;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Usage usage;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::cerr << "cannot start " << argv_text[0] << '\n';
    return usage;
  }
  int status = 0;
  rusage resources{};
  wait4(pid, &status, 0, &resources);
  usage.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  usage.cpu_seconds = seconds(resources.ru_utime) + seconds(resources.ru_stime);
  usage.system_seconds = seconds(resources.ru_stime);
  usage.minor_faults = resources.ru_minflt;
  usage.peak_kib = resources.ru_maxrss;
  usage.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return usage;
}

}  // namespace tarvik::bench
