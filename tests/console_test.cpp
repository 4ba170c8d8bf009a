#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// The program on a real terminal: reads what it writes until `expected`
// shows up (or a few seconds pass) and returns all of it.
std::string read_until(int master, const std::string& expected, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

bool echo_on(int master) {
  termios mode{};
  tcgetattr(master, &mode);
  return (mode.c_lflag & ECHO) != 0;
}

TEST(Console, SecretAnswersAreNotEchoedAndCtrlCRestoresTheTerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(TARVIK_BINARY), const_cast<char*>("customers"), const_cast<char*>("list"),
                    nullptr};
    char* envp[] = {const_cast<char*>("CRAYON_CLIENT_ID=client-id"), nullptr};
    execve(TARVIK_BINARY, argv, envp);
    _exit(127);
  }

  std::string seen;
  read_until(master, "Enter your Client Secret: ", seen);
  ASSERT_NE(seen.find("Enter your Client Secret: "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Enter your Client ID"), std::string::npos) << "the environment value must be used";
  EXPECT_FALSE(echo_on(master)) << "echo must be off while the secret is typed";

  ASSERT_EQ(write(master, "hunter2-secret\r", 15), 15);
  read_until(master, "Enter your Username (email): ", seen);
  EXPECT_TRUE(echo_on(master)) << "echo must be back for the user name";
  ASSERT_EQ(write(master, "someone\r", 8), 8);
  read_until(master, "Enter your Password: ", seen);
  ASSERT_NE(seen.find("Enter your Password: "), std::string::npos) << seen;
  EXPECT_FALSE(echo_on(master));

  ASSERT_EQ(write(master, "\x03", 1), 1);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::string drain;
    read_until(master, "\x01", drain);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the program did not stop on Ctrl-C";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(echo_on(master)) << "the terminal must be restored after Ctrl-C";
  EXPECT_EQ(seen.find("hunter2-secret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("someone"), std::string::npos) << "plain answers are echoed: " << seen;
  close(master);
}

}  // namespace
