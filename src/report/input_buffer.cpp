#include "report/input_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarvik {
namespace {

constexpr std::size_t k_read_size = std::size_t{1} << 16;

}  // namespace

InputBuffer::InputBuffer(ReadBytes read) : read_(std::move(read)) {}

bool InputBuffer::read_more() {
  if (ended_) return false;
  // Keep the window at the front, then make room for one more read.
  if (begin_ > 0) {
    std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (data_.size() - end_ < k_read_size) data_.resize(std::max(data_.size() * 2, end_ + k_read_size));
  const std::size_t got = read_(data_.data() + end_, data_.size() - end_, failure_);
  if (got == 0) {
    ended_ = true;
    return false;
  }
  end_ += got;
  return true;
}

}  // namespace tarvik
