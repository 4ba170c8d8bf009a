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

std::string terminal_safe(std::string_view text) {
  std::string safe;
  std::size_t kept = 0;  // where the text not yet copied into `safe` starts
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++at;
      continue;
    }
    const Utf8Step step = byte < 0x80 ? Utf8Step{byte, 1} : next_utf8(text.substr(at));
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

}  // namespace tarvik
