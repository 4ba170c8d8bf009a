/*
 * Turns the records of a CSV file into change requests, all of them or none. The header comes
 * first and gives a map from known column to field position; later records look their cells up
 * through it, so column order and foreign columns do not matter. Problems in rows are collected
 * rather than returned at once, so one run shows them together, while a bad header or a failed
 * read ends the work immediately. The collected problems are looked at after the last record, and
 * a single one withholds the requests of the good rows too.
 */
#include "export/change_file.hpp"

#include <charconv>
#include <map>
#include <optional>

#include "format/csv_reader.hpp"
#include "format/input_buffer.hpp"
#include "report/status_labels.hpp"
#include "util/lower_case.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

enum class Column { SubId, Seats, RenewSeats, RenewTerm, RenewBilling };

struct Known {
  std::string_view header;
  Column column;
};
constexpr Known k_known[] = {{"SubID", Column::SubId},
                             {"Seats", Column::Seats},
                             {"RenewSeats", Column::RenewSeats},
                             {"RenewTerm", Column::RenewTerm},
                             {"RenewBilling", Column::RenewBilling}};

// The terms the API takes for the next term.
constexpr std::string_view k_terms[] = {"P1M", "P1Y", "P3Y"};

// Changes only A to Z, so the result does not depend on the locale and the bytes of UTF-8 letters
// pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is dropped at the end only, where a CRLF line break can leave one.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// The whole text must be the number. from_chars takes no leading blank or plus sign, and an
// overflow or a leftover character gives nullopt: "12" gives 12, but "12a", "+12", an empty text
// and, for an unsigned T, "-1" give nothing.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string quoted_cell(std::string_view text) { return "\"" + one_line_safe(std::string(text)) + "\""; }

std::string billing_choices() {
  std::string text;
  for (const std::string_view label : k_renewal_billing) {
    if (!text.empty()) text += ", ";
    text += label;
  }
  return text;
}

}  // namespace

std::expected<std::vector<ChangeRequest>, std::string> read_change_file(const ExportSource& source,
                                                                        std::ostream& err) {
  const std::string& path = source.path;
  InputBuffer input(source.read);
  CsvReader reader(input);
  std::vector<std::string> errors;
  const auto problem = [&](std::size_t line, const std::string& text) {
    errors.push_back(path + ":" + std::to_string(line) + ": " + text);
  };
  // Both cases take their text from the reader, but only a malformed record has a line to name.
  const auto failed = [&]() -> std::string {
    if (reader.read_failed()) return "Cannot read " + path + ": " + reader.error();
    return path + ":" + std::to_string(reader.line()) + ": " + reader.error();
  };

  CsvReader::Step step = reader.next();
  if (step == CsvReader::Step::failed) return std::unexpected(failed());
  if (step == CsvReader::Step::end) return std::unexpected(path + " is empty; it needs a header line");
  // Position of each known column in the header. A column that is not in the map reads as empty in
  // the rows below.
  std::map<Column, std::size_t> at;
  for (std::size_t i = 0; i < reader.fields().size(); ++i) {
    std::string_view header = reader.fields()[i];
    if (i == 0 && header.starts_with("\xEF\xBB\xBF")) header.remove_prefix(3);  // a byte order mark
    const std::string name = ascii_lower(trimmed(header));
    for (const Known& known : k_known) {
      if (name != ascii_lower(known.header)) continue;
      if (at.contains(known.column))
        return std::unexpected(path + ":1: the column " + std::string(known.header) + " is there twice");
      at[known.column] = i;
    }
  }
  // With SubID present, a size of 1 means the header names nothing that could be changed.
  if (!at.contains(Column::SubId) || at.size() == 1) {
    return std::unexpected(path +
                           ":1: the header needs SubID and at least one of Seats, RenewSeats, RenewTerm, "
                           "RenewBilling");
  }

  std::vector<ChangeRequest> requests;
  std::map<std::uint64_t, std::size_t> seen;  // subscription → line
  while ((step = reader.next()) == CsvReader::Step::record) {
    const auto& fields = reader.fields();
    const std::size_t line = reader.line();
    // One field with only blanks is a blank line. A line of bare commas has more fields and fails
    // at the SubID check instead.
    if (fields.size() == 1 && trimmed(fields[0]).empty()) continue;
    const auto cell = [&](Column column) -> std::string {
      const auto found = at.find(column);
      // A row may be shorter than the header; the cells it lacks count as empty.
      if (found == at.end() || found->second >= fields.size()) return {};
      return trimmed(fields[found->second]);
    };
    ChangeRequest request{.where = path + ":" + std::to_string(line)};
    const std::string id = cell(Column::SubId);
    const auto subscription = whole_number<std::uint64_t>(id);
    if (!subscription || *subscription == 0) {
      problem(line, "SubID " + quoted_cell(id) + " is not a subscription id");
      continue;
    }
    request.subscription_id = *subscription;
    // Set by a bad cell instead of leaving the row, so that its other cells are still checked and
    // reported.
    bool wrong = false;
    // Returns nullopt for an empty cell and for a bad one alike; only `wrong` tells them apart.
    const auto seats = [&](Column column, std::string_view header) -> std::optional<std::int64_t> {
      const std::string text = cell(column);
      if (text.empty()) return std::nullopt;
      const auto count = whole_number<std::int64_t>(text);
      if (!count) {
        problem(line, std::string(header) + " " + quoted_cell(text) + " is not a whole number of seats");
      } else if (*count < 0) {
        problem(line, std::string(header) + " " + text + " is negative");
      } else {
        return count;
      }
      wrong = true;
      return std::nullopt;
    };
    request.seats = seats(Column::Seats, "Seats");
    request.renew_seats = seats(Column::RenewSeats, "RenewSeats");
    if (const std::string term = cell(Column::RenewTerm); !term.empty()) {
      // Compared and stored in upper case, so "p1y" is taken as P1Y, while the problem shows the
      // cell as it was typed.
      std::string upper = term;
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      bool known = false;
      for (const std::string_view choice : k_terms) known = known || upper == choice;
      if (known) {
        request.renew_term = upper;
      } else {
        problem(line, "RenewTerm " + quoted_cell(term) + " is none of P1M, P1Y, P3Y");
        wrong = true;
      }
    }
    if (const std::string billing = cell(Column::RenewBilling); !billing.empty()) {
      request.renew_billing = renewal_billing_code(billing);
      if (!request.renew_billing) {
        problem(line, "RenewBilling " + quoted_cell(billing) + " is none of " + billing_choices());
        wrong = true;
      }
    }
    // A row with bad cells or with nothing to change is entered in `seen` as well, so a second row
    // for its subscription is still reported. The entry keeps the line of the first row, also when
    // a third follows.
    if (const auto before = seen.find(request.subscription_id); before != seen.end()) {
      problem(line, "subscription " + id + " is on line " + std::to_string(before->second) + " already");
      continue;
    }
    seen[request.subscription_id] = line;
    if (wrong) continue;
    // A row whose value cells are all empty asks for nothing and gives no request.
    if (request.seats || request.renew_seats || request.renew_term || request.renew_billing)
      requests.push_back(std::move(request));
  }
  // The loop also ends on a failure. That failure takes precedence over the row problems collected
  // so far, which are then not shown.
  if (step == CsvReader::Step::failed) return std::unexpected(failed());
  if (errors.size() == 1) return std::unexpected(std::move(errors.front()));
  if (!errors.empty()) {
    for (const std::string& error : errors) err << "  ❌ " << one_line_safe(error) << '\n';
    return std::unexpected(std::to_string(errors.size()) + " error(s) in " + path +
                           "; nothing was read or applied");
  }
  return requests;
}

}  // namespace tarvik
