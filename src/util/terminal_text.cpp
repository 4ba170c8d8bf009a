#include "util/terminal_text.hpp"

#include <cstddef>
#include <cstdint>

#include "util/utf8.hpp"

namespace tarvik {
namespace {

bool drives_terminal(std::int32_t code_point) {
  if (code_point < 0) return false;  // not valid UTF-8: left as it is
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) || code_point == 0x061C ||
         code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

namespace {

// What becomes of a line break (CR, LF) or TAB.
enum class Breaks {
  Replace,  // U+FFFD, as any other control
  Space,    // a run of them becomes one space
  KeepLf,   // LF stays; CR and TAB are replaced
};

std::string safe_text(std::string_view text, Breaks breaks) {
  std::string safe;
  std::size_t kept = 0;  // where the text not yet copied into `safe` starts
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte >= 0x20 && byte < 0x7F) || (byte == '\n' && breaks == Breaks::KeepLf)) {
      ++at;
      continue;
    }
    const Utf8Step step = byte < 0x80 ? Utf8Step{byte, 1} : next_utf8(text.substr(at));
    if (breaks == Breaks::Space && (byte == '\r' || byte == '\n' || byte == '\t')) {
      safe.append(text.substr(kept, at - kept));
      safe.push_back(' ');
      at = text.find_first_not_of("\r\n\t", at);
      if (at == std::string_view::npos) at = text.size();
      kept = at;
      continue;
    }
    if (drives_terminal(step.code_point)) {
      safe.append(text.substr(kept, at - kept));
      safe.append(k_replacement_character);
      kept = at + step.length;
    }
    at += step.length;
  }
  if (kept == 0) return std::string{text};
  safe.append(text.substr(kept));
  return safe;
}

// Returns how many bytes at the end of `text` begin a character that is
// not complete yet.
std::size_t unfinished_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return safe_text(text, Breaks::Replace); }

std::string one_line_safe(std::string_view text) { return safe_text(text, Breaks::Space); }

bool can_erase_line(const Environment& env) {
  const auto term = env.find("TERM");
  return term != env.end() && !term->second.empty() && term->second != "dumb";
}

TerminalSafeBuffer::TerminalSafeBuffer(std::streambuf& target) : target_(target) {}

TerminalSafeBuffer::~TerminalSafeBuffer() { pass_on(pending_.size()); }

bool TerminalSafeBuffer::pass_on(std::size_t size) {
  const std::string safe = safe_text(std::string_view(pending_).substr(0, size), Breaks::KeepLf);
  pending_.erase(0, size);
  return target_.sputn(safe.data(), static_cast<std::streamsize>(safe.size())) ==
         static_cast<std::streamsize>(safe.size());
}

TerminalSafeBuffer::int_type TerminalSafeBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

std::streamsize TerminalSafeBuffer::xsputn(const char* data, std::streamsize size) {
  pending_.append(data, static_cast<std::size_t>(size));
  // Whole lines go on at once; a long line without an end goes on in pieces.
  const std::size_t line_end = pending_.rfind('\n');
  if (line_end != std::string::npos && !pass_on(line_end + 1)) return 0;
  if (pending_.size() > 65536 && !pass_on(pending_.size() - unfinished_tail(pending_))) return 0;
  return size;
}

int TerminalSafeBuffer::sync() {
  if (!pass_on(pending_.size() - unfinished_tail(pending_))) return -1;
  return target_.pubsync();
}

}  // namespace tarvik
