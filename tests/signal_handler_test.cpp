#include "util/signal_handler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "util/temp_file.hpp"

namespace tarvik {
namespace {

bool blocked_here(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// A thread started while the guard is held (as libcurl starts its name
// resolver) never takes the signals; the starting thread gets them back.
TEST(SignalsBlocked, ThreadsStartedInsideNeverTakeTheSignals) {
  bool in_thread[4] = {};
  {
    const SignalsBlocked held;
    std::thread resolver([&] {
      int i = 0;
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        in_thread[i++] = blocked_here(signal_number);
    });
    resolver.join();
  }
  for (const bool blocked : in_thread) EXPECT_TRUE(blocked);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    EXPECT_FALSE(blocked_here(signal_number));
}

// A signal sent while a thread like libcurl's resolver runs: the handler
// restores the terminal, removes the temporary file and the process ends by
// the signal.
TEST(SignalHandler, SignalDuringAResolveRestoresTheTerminalAndRemovesTheTemporaryFile) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    testing::TempDir dir;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_signal_handler();
      auto file = TempFile::open_for(dir.path() / "report.csv", TempFile::Access::Sequential, {});
      if (!file) _exit(10);
      termios mode{};
      tcgetattr(slave, &mode);
      restore_on_signal(slave, mode);
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(slave, TCSANOW, &mode);
      const SignalsBlocked held;
      // The "resolver" reports readiness and waits; the signal must reach
      // the main thread, which waits for it with the signals let through.
      std::thread resolver([&] {
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(11);
        for (;;) pause();
      });
      resolver.detach();
      sigset_t open_mask;
      sigemptyset(&open_mask);
      for (;;) sigsuspend(&open_mask);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, started ? signal_number : SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace tarvik
