#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <new>

#include "main/driver.hpp"
#include "util/signal_handler.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace {

// Puts /dev/null on any of descriptors 0 to 2 that is closed, so that no
// file or socket the program opens later takes its place. Returns whether
// standard output was closed.
bool occupy_standard_descriptors() {
  bool stdout_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) stdout_closed = true;
    // The lower descriptors are open by now, so this one is the next free.
    // Normally it opens as `fd` itself, and stays open for the run.
    tarvik::UniqueFd null(open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (null.get() == fd) {
      null.release();
    } else if (null) {
      dup2(null.get(), fd);
    }
  }
  return stdout_closed;
}

// Keeps the secrets in memory out of core files and away from debuggers.
void forbid_core_dumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdout_closed = occupy_standard_descriptors();
  forbid_core_dumps();
  tarvik::keep_freed_memory();
  tarvik::install_signal_handler();
  try {
    tarvik::RunContext context{
        .args = {argv, argv + argc},
        .env = {},
        .cwd = {},
        .in = std::cin,
        .out = std::cout,
        .err = std::cerr,
        .terminal_fd = isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
        .err_is_terminal = isatty(STDERR_FILENO) == 1,
        .out_is_terminal = isatty(STDOUT_FILENO) == 1,
        .stdout_closed = stdout_closed,
        .user_id = geteuid(),
        .now = [] { return std::chrono::system_clock::now(); },
        .http = tarvik::HttpOptions(),
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const size_t equals = text.find('=');
      if (equals != std::string_view::npos)
        context.env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    std::error_code ec;
    context.cwd = std::filesystem::current_path(ec);
    const int status = tarvik::run(context);
    // A run that held a signal back while it changed subscriptions has
    // finished what was under way; the signal ends it now.
    std::cout.flush();
    std::cerr.flush();
    tarvik::end_by_deferred_signal();
    return status;
  } catch (const std::bad_alloc&) {
    std::cerr << "❌ Out of memory\n" << std::flush;
    return 1;
  }
}
