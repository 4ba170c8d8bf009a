/*
 * Holds the unread bytes of an input between begin_ and end_ of one block, which is compacted and,
 * when short of room, grown before each read.
 */
#include "format/input_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarvik {
namespace {

constexpr std::size_t k_read_size = std::size_t{1} << 16;

}  // namespace

InputBuffer::InputBuffer(ReadBytes read) : read_(std::move(read)) {}

bool InputBuffer::read_more() {
  // An end or a failure is final: the source is not asked again.
  if (ended_) return false;
  // Keep the window at the front, then make room for one more read.
  if (begin_ > 0) {
    // The two ranges may overlap, hence memmove.
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < k_read_size) {
    const std::size_t capacity = std::max(capacity_ * 2, end_ + k_read_size);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  const std::size_t got = read_(data_.get() + end_, capacity_ - end_, failure_);
  if (got == 0) {
    ended_ = true;
    return false;
  }
  end_ += got;
  return true;
}

}  // namespace tarvik
