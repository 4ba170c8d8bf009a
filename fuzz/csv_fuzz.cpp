// Feeds arbitrary bytes to the CSV reader, split into reads of a size the
// input chooses. Beyond the sanitizers it checks that the records, lines
// and failure do not depend on how the bytes were split, that a record's
// line never goes back, and that the reader stops.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "format/csv_reader.hpp"

namespace {

using namespace tarvik;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> lines;
  std::string error;
  std::size_t error_line = 0;

  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view text, std::size_t piece) {
  std::size_t at = 0;
  InputBuffer input([&](char* buffer, std::size_t size, std::string&) {
    const std::size_t count = std::min({size, piece, text.size() - at});
    text.copy(buffer, count, at);
    at += count;
    return count;
  });
  CsvReader reader(input);
  Outcome outcome;
  for (std::size_t step = 0;; ++step) {
    check(step <= text.size() + 1);  // every record but the last takes a byte
    const CsvReader::Step read = reader.next();
    if (read == CsvReader::Step::end) break;
    if (read == CsvReader::Step::failed) {
      outcome.error = reader.error();
      outcome.error_line = reader.line();
      check(!outcome.error.empty() && !reader.read_failed());
      break;
    }
    check(outcome.lines.empty() || reader.line() > outcome.lines.back());
    outcome.lines.push_back(reader.line());
    outcome.records.emplace_back(reader.fields().begin(), reader.fields().end());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 8;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(read_all(text, piece) == read_all(text, text.size() + 1));
  return 0;
}
