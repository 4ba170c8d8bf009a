#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <new>

#include "main/driver.hpp"
#include "util/signal_handler.hpp"
#include "util/unique_fd.hpp"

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
    tarvik::RunContext context = tarvik::process_context(argc, argv);
    context.stdout_closed = stdout_closed;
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
