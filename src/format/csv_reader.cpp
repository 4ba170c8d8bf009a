#include "format/csv_reader.hpp"

#include <algorithm>
#include <cstring>

namespace tarvik {

void CsvReader::end_field() {
  field_ends_.push_back(record_.size());
  state_ = State::field_start;
}

CsvReader::Scan CsvReader::too_long() {
  error_ = k_record_too_long;
  return Scan::failed;
}

CsvReader::Scan CsvReader::finish_record(std::size_t ending) {
  if (pos_ - ending > k_longest_record) return too_long();
  end_field();
  fields_.clear();
  std::size_t begin = 0;
  for (const std::size_t end : field_ends_) {
    fields_.emplace_back(record_.data() + begin, end - begin);
    begin = end;
  }
  return Scan::complete;
}

CsvReader::Step CsvReader::next() {
  // A new record starts from a clean state.
  record_.clear();
  field_ends_.clear();
  state_ = State::field_start;
  pos_ = 0;
  line_ = next_line_;
  for (;;) {
    const std::string_view window = input_.window();
    if (at_end_ && window.empty()) return Step::end;
    switch (scan(window, at_end_)) {
      case Scan::complete:
        input_.consume(pos_);
        return Step::record;
      case Scan::failed:
        return Step::failed;
      case Scan::more:
        // Every byte scanned so far belongs to the record.
        if (pos_ > k_longest_record) {
          too_long();
          return Step::failed;
        }
        break;
    }
    // The window's bytes so far are scanned; pos_ stays valid, as the
    // buffer keeps the window whole while it reads on.
    if (!input_.read_more()) {
      if (!input_.failure().empty()) {
        error_ = input_.failure();
        read_failed_ = true;
        return Step::failed;
      }
      at_end_ = true;
    }
  }
}

// Goes on from pos_ through the window. Completes the record at its line
// break, or at the end of the input; asks for more when the window ends
// first. Long because it is one state machine over the bytes: the quote
// state stays in locals through the loop, the reader's hot path.
CsvReader::Scan CsvReader::scan(std::string_view window, bool at_end) {
  const char* data = window.data();
  const std::size_t size = window.size();
  while (pos_ < size) {
    switch (state_) {
      case State::field_start:
        if (data[pos_] == '"') {
          quote_line_ = next_line_;
          state_ = State::quoted;
          ++pos_;
        } else {
          state_ = State::unquoted;
        }
        break;
      case State::unquoted: {
        std::size_t end = pos_;
        while (end < size && data[end] != ',' && data[end] != '\n' && data[end] != '\r') ++end;
        record_.append(data + pos_, end - pos_);
        pos_ = end;
        if (end == size) break;
        if (data[end] == ',') {
          ++pos_;
          end_field();
        } else if (data[end] == '\n') {
          ++pos_;
          ++next_line_;
          return finish_record(1);
        } else if (end + 1 == size) {
          if (!at_end) return Scan::more;  // a CR whose next byte is unread
          record_ += '\r';
          ++pos_;
        } else if (data[end + 1] == '\n') {
          pos_ += 2;
          ++next_line_;
          return finish_record(2);
        } else {
          record_ += '\r';  // a CR on its own is part of the text
          ++pos_;
        }
        break;
      }
      case State::quoted: {
        const void* quote = std::memchr(data + pos_, '"', size - pos_);
        const std::size_t end =
            quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - data) : size;
        next_line_ += static_cast<std::size_t>(std::count(data + pos_, data + end, '\n'));
        record_.append(data + pos_, end - pos_);
        pos_ = end;
        if (end < size) {
          ++pos_;
          state_ = State::quote_seen;
        }
        break;
      }
      case State::quote_seen: {
        const char c = data[pos_];
        if (c == '"') {
          record_ += '"';
          ++pos_;
          state_ = State::quoted;
        } else if (c == ',') {
          ++pos_;
          end_field();
        } else if (c == '\n') {
          ++pos_;
          ++next_line_;
          return finish_record(1);
        } else if (c == '\r' && pos_ + 1 == size && !at_end) {
          return Scan::more;
        } else if (c == '\r' && pos_ + 1 < size && data[pos_ + 1] == '\n') {
          pos_ += 2;
          ++next_line_;
          return finish_record(2);
        } else {
          line_ = next_line_;
          error_ = "text after the closing quote of a field";
          return Scan::failed;
        }
        break;
      }
    }
  }
  if (!at_end) return Scan::more;
  if (state_ == State::quoted) {
    line_ = quote_line_;
    error_ = "a quoted field is not closed";
    return Scan::failed;
  }
  return finish_record(0);
}

}  // namespace tarvik
