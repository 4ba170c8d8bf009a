#include "main/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <ostream>

#include "api/sign_in.hpp"
#include "util/signal_handler.hpp"

namespace tarvik {
namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> k_white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string trim_white_space(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (std::string_view space : k_white_space) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return std::string(text);
}

// Switches echo off on a terminal for its lifetime and puts it back however
// the read ends: normal return, or a terminating signal (the process's
// signal handler restores the mode it is given here).
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    restore_on_signal(fd, saved_);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
    forget_terminal_on_signal();
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Reads one line from the descriptor a byte at a time, so nothing beyond the
// line is consumed. End of input or a read error ends the line.
std::string read_line_from(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got == 1) {
      if (c == '\n') break;
      line.push_back(c);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return line;
}

// Echo goes off before the prompt shows, so nothing typed after it is echoed.
std::string read_hidden_line(int fd, std::string_view prompt, std::ostream& err) {
  std::string line;
  {
    EchoOff echo_off(fd);
    err << prompt << std::flush;
    line = read_line_from(fd);
  }
  // The Enter key was not echoed either; end the prompt's line ourselves.
  err << '\n' << std::flush;
  return line;
}

}  // namespace

std::optional<bool> ask_yes_no(Console& console, std::string_view question) {
  if (console.terminal_fd < 0 || isatty(console.terminal_fd) != 1) return std::nullopt;
  console.err << question << std::flush;
  std::string answer = trim_white_space(read_line_from(console.terminal_fd));
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

std::string get_credential(const Environment& env, std::string_view variable, std::string_view prompt,
                           bool secret, Console& console) {
  if (auto value = credential_from_environment(env, variable)) return std::move(*value);

  if (secret && console.terminal_fd >= 0) {
    return trim_white_space(read_hidden_line(console.terminal_fd, prompt, console.err));
  }
  console.err << prompt << std::flush;

  std::string line;
  if (!std::getline(console.in, line)) line.clear();
  line = trim_white_space(line);
  // Nobody is there to answer (a cron job, a pipe): the run goes on with
  // the empty credential, and says why it will fail.
  if (line.empty() && console.terminal_fd < 0)
    console.err << "\n  ⚠ " << variable << " is not set and standard input gave no answer\n" << std::flush;
  return line;
}

}  // namespace tarvik
