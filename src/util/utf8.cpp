#include "util/utf8.hpp"

#include <cstring>

namespace tarvik {

namespace {

// Returns how many bytes at the start of the text are ASCII, looking at
// eight at a time: API bodies are nearly all ASCII.
std::size_t ascii_prefix(std::string_view text) {
  constexpr std::uint64_t k_high_bits = 0x8080808080808080u;
  std::size_t i = 0;
  for (; text.size() - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & k_high_bits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Written by hand rather than taken from a library so that the replacement
// follows the Unicode "maximal subpart" practice exactly: each maximal
// prefix of a valid sequence that cannot be completed, and each byte that
// cannot start one, becomes a single U+FFFD.
Utf8Step next_utf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t trailing = 0;
  std::int32_t code_point = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2, code_point = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // no overlong forms
    if (lead == 0xED) second_max = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3, code_point = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // no overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  std::size_t taken = 1;
  for (; taken <= trailing && taken < text.size(); ++taken) {
    const auto c = static_cast<unsigned char>(text[taken]);
    const unsigned char min = taken == 1 ? second_min : static_cast<unsigned char>(0x80);
    const unsigned char max = taken == 1 ? second_max : static_cast<unsigned char>(0xBF);
    if (c < min || c > max) break;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  if (taken <= trailing) return {-1, taken};
  return {code_point, taken};
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    text.remove_prefix(ascii_prefix(text));
    if (text.empty()) break;
    const Utf8Step step = next_utf8(text);
    if (step.code_point < 0) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t ascii = ascii_prefix(bytes);
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const Utf8Step step = next_utf8(bytes);
    if (step.code_point < 0) {
      out.append(k_replacement_character);
    } else {
      out.append(bytes.substr(0, step.length));
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace tarvik
