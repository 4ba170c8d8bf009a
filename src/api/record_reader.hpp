#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"

namespace tarvik {

// The record readers without std::expected, so that builds whose standard
// library lacks it (the clang fuzz build) can still drive them. Each reads a
// whole response body into `out`, which must be default-constructed, and
// returns the first parse error found; on failure `out` holds whatever was
// read before it and is to be dropped.
template <class Record>
std::optional<ParseError> read_body(std::string_view body, Record& out);

// The two ways read_body reads, for the tests and the fuzzer that compare
// them. read_body_fast reads a body that simdjson parses and that holds only
// what the records take without a doubt, returning false (`out` to be
// dropped) for anything else; read_body_with_reader uses the JSON reader
// alone, which words every error. read_body tries the first, then the second.
// Without simdjson in the build, read_body_fast always returns false.
bool has_fast_reader();
template <class Record>
std::optional<ParseError> read_body_with_reader(std::string_view body, Record& out);
template <class Record>
bool read_body_fast(std::string_view body, Record& out);

// Every field of the record as one text, from the same schema the readers
// read by, so that two readings compare field by field: texts by their
// bytes, doubles by their bits, absent values apart from empty ones.
template <class Record>
std::string fields_text(const Record& record);

}  // namespace tarvik
