#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "format/input_buffer.hpp"

namespace tarvik {

// Reads RFC 4180 CSV a record at a time: fields separated by commas,
// records ended by LF or CRLF (the last may end with the input), a field
// between double quotes holding commas, line breaks and doubled quotes. A
// quote inside an unquoted field is taken as it is. A record longer than
// k_longest_record bytes (its line break not counted) fails, so memory
// stays in proportion to that bound whatever the input; a record is read
// in one pass however it is split into reads.
class CsvReader {
 public:
  enum class Step { record, end, failed };

  explicit CsvReader(InputBuffer& input) : input_(input) {}

  // Reads the next record; at `failed`, error() says why.
  Step next();
  // Returns the fields of the record read last; they stay valid until the
  // next call of next().
  const std::vector<std::string_view>& fields() const { return fields_; }
  // Returns the line on which the record read last began, or on which the
  // failure lies (counted from 1; a line break inside a field counts).
  std::size_t line() const { return line_; }
  // Returns what went wrong: a problem in the text, or the input's failure
  // to read (then read_failed() is true).
  const std::string& error() const { return error_; }
  bool read_failed() const { return read_failed_; }

 private:
  enum class State { field_start, unquoted, quoted, quote_seen };
  enum class Scan { complete, more, failed };

  Scan scan(std::string_view window, bool at_end);
  void end_field();
  // Completes the record whose last `ending` bytes scanned are its line break.
  Scan finish_record(std::size_t ending);
  Scan too_long();

  InputBuffer& input_;
  bool at_end_ = false;
  State state_ = State::field_start;
  std::size_t pos_ = 0;  // bytes of the window scanned for the current record
  std::size_t next_line_ = 1;
  std::size_t line_ = 1;
  std::size_t quote_line_ = 1;
  std::string record_;  // the current record's field texts, back to back
  std::vector<std::size_t> field_ends_;
  std::vector<std::string_view> fields_;
  std::string error_;
  bool read_failed_ = false;
};

}  // namespace tarvik
