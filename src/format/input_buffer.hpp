#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik {

// Reads up to `size` bytes into `buffer` and returns how many; 0 at the end
// of the input, or on a failure, whose text it then puts in `failure`.
using ReadBytes = std::function<std::size_t(char* buffer, std::size_t size, std::string& failure)>;

// The longest record (a CSV line, a JSON object) the readers of exports
// take, and what they say of a longer one; their memory stays in
// proportion to it whatever the input.
inline constexpr std::size_t k_longest_record = std::size_t{1} << 20;
inline constexpr std::string_view k_record_too_long = "a record longer than 1 MiB";

// The bytes of one input as they are read, a window at a time, so that a
// reader of any size holds only the part it is looking at. The window grows
// only when a reader needs more of it at once than it holds.
class InputBuffer {
 public:
  explicit InputBuffer(ReadBytes read);

  // Returns the bytes read and not yet consumed.
  std::string_view window() const { return {data_.get() + begin_, end_ - begin_}; }
  // Drops the first `count` bytes of the window.
  void consume(std::size_t count) { begin_ += count; }
  // Reads more bytes onto the end of the window; returns false at the end
  // of the input or on a failure (see failure()).
  bool read_more();
  // Returns the text of a failure to read, or an empty text.
  const std::string& failure() const { return failure_; }

 private:
  ReadBytes read_;
  std::unique_ptr<char[]> data_;  // left unfilled: only read bytes are ever looked at
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace tarvik
