/*
 * Tests how credentials are asked for, at two levels. First the built program runs on a
 * pseudo-terminal while the test types at it and watches the screen; then get_credential is called
 * directly, with string streams or with a pseudo-terminal of its own. Typing and signals must not
 * come too early, so the tests wait for a prompt to appear or for the terminal's echo flag to go
 * off before they act. That flag lives in the terminal and not in the process, which lets one side
 * see what the other has set, even after a child has died.
 */
#include "main/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "util/signal_handler.hpp"

namespace {

// The program on a real terminal: reads what it writes until `expected`
// shows up (or a few seconds pass) and returns all of it.
std::string read_until(int master, const std::string& expected, std::string& seen) {
  // The text gathered in `seen` carries over between calls and is searched from its start, so a
  // string that arrived earlier is found at once without reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    // The short wait lets the loop look at the deadline ten times a second even when the program
    // writes nothing.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(master, buffer, sizeof buffer);
    // On Linux, reading the master fails once the last holder of the other side is gone, so a
    // finished program ends the wait early.
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

// On Linux the settings read through the master are those of the terminal the program sees.
bool echo_on(int master) {
  termios mode{};
  tcgetattr(master, &mode);
  return (mode.c_lflag & ECHO) != 0;
}

TEST(Console, SecretAnswersAreNotEchoedAndCtrlCRestoresTheTerminal) {
  int master = -1;
  // The child gets the pseudo-terminal as its standard streams and as its controlling terminal;
  // the latter is what turns a typed Ctrl-C into a signal for it.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(TARVIK_BINARY), const_cast<char*>("customers"),
                    const_cast<char*>("list"), nullptr};
    // This is the child's whole environment. The client ID is set, so its prompt must be skipped,
    // and the secret, user name and password must be asked for whatever the tester's own
    // environment holds.
    char* envp[] = {const_cast<char*>("CRAYON_CLIENT_ID=client-id"), nullptr};
    execve(TARVIK_BINARY, argv, envp);
    // Reached only when execve fails. The child must leave at once, or it would go on running the
    // tests as a second copy.
    _exit(127);
  }

  std::string seen;
  read_until(master, "Enter your Client Secret: ", seen);
  ASSERT_NE(seen.find("Enter your Client Secret: "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Enter your Client ID"), std::string::npos) << "the environment value must be used";
  EXPECT_FALSE(echo_on(master)) << "echo must be off while the secret is typed";

  // Enter sends a carriage return, which the terminal turns into a line break. The length is 14
  // characters plus that one.
  ASSERT_EQ(write(master, "hunter2-secret\r", 15), 15);
  read_until(master, "Enter your Username (email): ", seen);
  EXPECT_TRUE(echo_on(master)) << "echo must be back for the user name";
  ASSERT_EQ(write(master, "someone\r", 8), 8);
  read_until(master, "Enter your Password: ", seen);
  ASSERT_NE(seen.find("Enter your Password: "), std::string::npos) << seen;
  EXPECT_FALSE(echo_on(master));

  // Byte 3 is what Ctrl-C sends. The terminal makes SIGINT of it only while signal keys are
  // enabled, so hiding the input must not switch those off.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  // The program's remaining output is read and dropped while waiting. Byte 1 is not expected to
  // appear, so read_until goes on until the terminal closes or its deadline passes.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::string drain;
    read_until(master, "\x01", drain);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the program did not stop on Ctrl-C";
  }
  // The program must die of the signal itself; a normal exit with some chosen status does not
  // count, because the parent could not tell that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(echo_on(master)) << "the terminal must be restored after Ctrl-C";
  EXPECT_EQ(seen.find("hunter2-secret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("someone"), std::string::npos) << "plain answers are echoed: " << seen;
  close(master);
}

}  // namespace

namespace tarvik {
namespace {

// Owns both ends of a pseudo-terminal. The test uses the master as keyboard and screen, and the
// code under test gets the slave as its terminal. Copies are forbidden because each would close
// the same descriptors.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Makes reads on the master return at once when nothing is there; drain_output relies on that
    // to end its loop. The existing flags are read first so they are kept.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool echoing() const {
    termios mode{};
    tcgetattr(slave, &mode);
    return (mode.c_lflag & ECHO) != 0;
  }
  // Waits until the reader has switched echo off; false after a generous deadline.
  bool wait_for_echo_off() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoing()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::string drain_output() const {
    std::string out;
    char buffer[256];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }
};

TEST(GetCredential, TakesTheEnvironmentOrPrompts) {
  struct Case {
    const char* what;
    // No value means the variable is unset, which is a different case from one set to an empty
    // string.
    std::optional<std::string> env_value;
    std::string input;
    bool secret;
    std::string expected;
    // Also decides whether standard input may have been touched at all.
    bool prompted;
  };
  // A value from the environment is used exactly as it is, blanks included, while a typed answer
  // is trimmed. "your-client-id" counts as a placeholder but "Your-id" does not, so the check
  // heeds case. The Unicode row has a no-break space and an ideographic space in front and an em
  // space behind; the plain blank between x and y stays.
  const Case cases[] = {
      {"env value kept untrimmed", "  id with blanks ", "typed\n", false, "  id with blanks ", false},
      {"env value starting with upper-case Your is used", "Your-id", "typed\n", false, "Your-id", false},
      {"empty env value prompts", "", "typed\n", false, "typed", true},
      {"placeholder env value prompts", "your-client-id", "typed\n", false, "typed", true},
      {"env value that is not UTF-8 prompts", "bad\xFF", "typed\n", false, "typed", true},
      {"unset variable prompts; answer trimmed", std::nullopt, " \t typed answer \r\n", false, "typed answer",
       true},
      {"Unicode blanks trimmed", std::nullopt, "\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83\n", false, "x y", true},
      {"empty line", std::nullopt, "\nnext\n", false, "", true},
      {"end of input", std::nullopt, "", false, "", true},
      {"end of input without line break", std::nullopt, "last", false, "last", true},
      {"redirected secret read plainly", std::nullopt, " pw \n", true, "pw", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env{{"OTHER", "x"}};
    if (c.env_value) env["CRAYON_CLIENT_ID"] = *c.env_value;
    std::istringstream in(c.input);
    std::ostringstream err;
    Console console{in, err};
    EXPECT_EQ(get_credential(env, "CRAYON_CLIENT_ID", "Enter your Client ID: ", c.secret, console),
              c.expected);
    // No terminal gave the answer: an empty one is warned about.
    const std::string warning =
        c.expected.empty() ? "\n  ⚠ CRAYON_CLIENT_ID is not set and standard input gave no answer\n" : "";
    EXPECT_EQ(err.str(), c.prompted ? "Enter your Client ID: " + warning : "");
    if (!c.prompted) {
      // Position 0 shows that not a single character was consumed.
      EXPECT_EQ(in.tellg(), 0) << "standard input was read";
    }
  }
}

TEST(GetCredential, ReadsOneLinePerPromptInOrder) {
  // The last line has no prompt of its own; each call must take one line and leave what follows
  // for the next.
  std::istringstream in("client\nuser@example.com\nrest\n");
  std::ostringstream err;
  Console console{in, err};
  const Environment env;
  EXPECT_EQ(get_credential(env, "CRAYON_CLIENT_ID", "Enter your Client ID: ", false, console), "client");
  EXPECT_EQ(get_credential(env, "CRAYON_USERNAME", "Enter your Username (email): ", false, console),
            "user@example.com");
  EXPECT_EQ(err.str(), "Enter your Client ID: Enter your Username (email): ");
}

TEST(GetCredential, SecretOnATerminalIsNotEchoedAndTheModeIsRestored) {
  Pty pty;
  ASSERT_TRUE(pty.echoing());
  // A decoy: if the secret were read from the stream instead of the terminal, this text would come
  // back.
  std::istringstream in("from the stream\n");
  std::ostringstream err;
  Console console{in, err, pty.slave};

  // get_credential blocks until a line arrives, so the typing needs its own thread. It waits for
  // echo to go off, because anything typed earlier would show up on the screen and fail the check
  // below.
  std::thread typist([&] {
    if (pty.wait_for_echo_off()) {
      // Both lines go in with one write, to show that the reader stops at the first. Outer blanks
      // are trimmed; the inner ones, the signs and the two-byte letter must come through
      // unchanged.
      const std::string typed = " p&ss=100% \xC3\xA9 x \nnext line\n";
      EXPECT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
  });
  const std::string secret = get_credential({}, "CRAYON_PASSWORD", "Enter your Password: ", true, console);
  typist.join();

  EXPECT_EQ(secret, "p&ss=100% \xC3\xA9 x");
  // The Enter key is not echoed either, so the line break after a secret has to be written by the
  // program.
  EXPECT_EQ(err.str(), "Enter your Password: \n");
  EXPECT_EQ(pty.drain_output(), "") << "the typed secret was echoed";
  EXPECT_TRUE(pty.echoing());
  EXPECT_EQ(in.tellg(), 0) << "the secret must come from the terminal";

  // Only the one line was taken: the next prompt reads the next line.
  std::string rest(16, '\0');
  // The terminal hands out input by lines, so this read gets just the second one.
  const ssize_t got = read(pty.slave, rest.data(), rest.size());
  ASSERT_GT(got, 0);
  EXPECT_EQ(rest.substr(0, static_cast<std::size_t>(got)), "next line\n");
}

TEST(GetCredential, TerminatingSignalDuringASecretRestoresTheTerminal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // A fresh terminal for each signal, so a mode left behind by one round cannot affect the next.
    Pty pty;
    ASSERT_TRUE(pty.echoing());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_signal_handler();  // as main() does
      std::istringstream in;
      std::ostringstream err;
      Console console{in, err, pty.slave};
      get_credential({}, "CRAYON_CLIENT_SECRET", "Enter your Client Secret: ", true, console);
      // Reached only if the prompt returns without a signal; the exit is then a normal one and the
      // WIFSIGNALED check fails.
      _exit(0);
    }
    const bool waiting = pty.wait_for_echo_off();
    // If echo never went off the child is killed outright, so the waitpid below cannot hang; the
    // failure is reported only after the child has been collected.
    kill(child, waiting ? signal_number : SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(waiting) << "the child never switched echo off";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    // The parent still holds the slave open, so the mode the dead child left can be read here.
    EXPECT_TRUE(pty.echoing());
  }
}

}  // namespace
}  // namespace tarvik
