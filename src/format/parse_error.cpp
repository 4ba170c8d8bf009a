/*
 * Renders a parse error as one line, with position when known.
 */
#include "format/parse_error.hpp"

namespace tarvik {

std::string ParseError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace tarvik
