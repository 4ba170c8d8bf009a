#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

// Where and why a body failed to read. `line` is counted from 1; 0 means no
// position is known.
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // Returns the one-line text: the message, then " at line L column C" when
  // the position is known.
  std::string text() const;
};

}  // namespace tarvik
