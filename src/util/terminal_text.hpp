#pragma once

#include <streambuf>
#include <string>
#include <string_view>

#include "util/environment.hpp"

namespace tarvik {

// Returns the text with every character that could drive a terminal
// replaced by one U+FFFD: C0 controls (TAB, CR and LF among them), DEL, C1
// controls and the bidi marks, embeddings, overrides and isolates (U+061C,
// U+200E, U+200F, U+202A–U+202E, U+2066–U+2069). Everything else, bytes that
// are not valid UTF-8 included, is kept as it is.
std::string terminal_safe(std::string_view text);

// Returns the text as terminal_safe() does, for one line quoted in a
// message: a run of CR, LF and TAB becomes one space instead.
std::string one_line_safe(std::string_view text);

// Returns whether the terminal that TERM in `env` names can erase a line
// (ESC [ K): TERM is set, not empty and not "dumb".
bool can_erase_line(const Environment& env);

// A stream buffer that passes text on to `target` as terminal_safe() makes
// it, line breaks (LF) kept: report text meant for a terminal. Text waits
// until its line ends, the stream is flushed or the buffer goes.
class TerminalSafeBuffer : public std::streambuf {
 public:
  explicit TerminalSafeBuffer(std::streambuf& target);
  ~TerminalSafeBuffer() override;
  TerminalSafeBuffer(const TerminalSafeBuffer&) = delete;
  TerminalSafeBuffer& operator=(const TerminalSafeBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool pass_on(std::size_t size);

  std::streambuf& target_;
  std::string pending_;
};

}  // namespace tarvik
