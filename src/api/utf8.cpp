/*
 * Checks, repairs, counts and cuts UTF-8 text byte by byte. The checker and the decoder share the
 * same rule: the lead byte fixes the length of the sequence and narrows the range of the second
 * byte.
 */
#include "api/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    // These bounds apply to the second byte alone; later ones may be anything in 80..BF. E0 80
    // would be an overlong form and ED A0 a surrogate, so both fail here.
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80..C1 and F5..FF cannot start a sequence.
      return false;
    }
    if (n - i < len) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Written by hand rather than taken from a library so that the replacement
// follows the Unicode "maximal subpart" practice exactly: each maximal
// prefix of a valid sequence that cannot be completed, and each byte that
// cannot start one, becomes a single U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size, not a limit: one bad byte grows to three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t trailing = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead == 0xE0) {
      trailing = 2;
      second_min = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      trailing = 2;
    } else if (lead == 0xED) {
      trailing = 2;
      second_max = 0x9F;  // excludes the surrogates
    } else if (lead == 0xF0) {
      trailing = 3;
      second_min = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      trailing = 3;
    } else if (lead == 0xF4) {
      trailing = 3;
      second_max = 0x8F;  // nothing above U+10FFFF
    } else {
      out.append(k_replacement_character);
      ++i;
      continue;
    }
    // Counts the bytes accepted so far, lead included. E2 82 41 stops at 2, so E2 82 becomes one
    // U+FFFD and 41 is read afresh. F0 80 stops at 1, and the 80 then gets its own replacement.
    std::size_t taken = 1;
    for (; taken <= trailing && i + taken < n; ++taken) {
      const auto c = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char min = taken == 1 ? second_min : static_cast<unsigned char>(0x80);
      const unsigned char max = taken == 1 ? second_max : static_cast<unsigned char>(0xBF);
      if (c < min || c > max) break;
    }
    if (taken > trailing) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(k_replacement_character);
    }
    i += taken;
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which assumes valid input.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Steps back while the first byte to be cut off is a continuation byte. For C3 A9 with limit 1,
// the byte at 1 is A9, so the result is empty.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace tarvik
