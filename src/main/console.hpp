#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "util/environment.hpp"

namespace tarvik {

// Where prompts go and answers come from.
struct Console {
  std::istream& in;
  std::ostream& err;
  // Descriptor of standard input when it is a terminal, else -1. Secret
  // answers are read from it directly, with echo switched off.
  int terminal_fd = -1;
};

// Returns the variable's value when the environment supplies a usable one;
// otherwise writes the prompt to console.err and returns the answer line,
// trimmed (empty at end of input; when standard input is no terminal, a
// warning then says that it gave no answer). Secret answers are not echoed when
// console.terminal_fd is a terminal; the terminal mode is restored on every
// way out, SIGINT and SIGTERM included.
std::string get_credential(const Environment& env, std::string_view variable, std::string_view prompt,
                           bool secret, Console& console);

// Writes `question` to console.err and reads the answer on the terminal:
// returns whether it was "y" or "yes" (in any case, blanks around it
// ignored); nothing when console.terminal_fd is no terminal.
std::optional<bool> ask_yes_no(Console& console, std::string_view question);

}  // namespace tarvik
