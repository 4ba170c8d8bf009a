/*
 * Pads UTF-8 text with spaces to a width counted in code points, so a three-byte "—" takes one
 * place; the appending pair writes straight into the caller's string.
 */
#include "report/padding.hpp"

#include "util/utf8.hpp"

namespace tarvik {

std::string pad(std::string_view text, std::size_t width) {
  std::string result{text};
  const std::size_t length = code_points(text);
  // The test guards an unsigned subtraction: 9 code points in a width of 5 would wrap to a huge
  // count.
  if (length < width) result.append(width - length, ' ');
  return result;
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t length = code_points(text);
  if (length < width) out.append(width - length, ' ');
}

void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t length = code_points(text);
  if (length < width) out.append(width - length, ' ');
  out += text;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t length = code_points(text);
  std::string result(length < width ? width - length : 0, ' ');
  result += text;
  return result;
}

}  // namespace tarvik
