/*
 * Matches the rows of two license exports by subscription id and writes the differences in the
 * form asked for. The old file is packed into StoredRows and its references sorted by id; the new
 * file is then streamed against them with a binary search per row, which marks the old rows it
 * meets. Old rows left unmarked become removals. The three kinds of change gather in one
 * Differences, which is sorted by customer and subscription before a writer runs, and the table
 * writer depends on that order for its grouping.
 */
#include "export/diff.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "export/export_reader.hpp"
#include "export/licenses.hpp"
#include "format/csv.hpp"
#include "format/json_writer.hpp"
#include "report/display.hpp"
#include "report/sheet.hpp"
#include "util/flush_size.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

const std::vector<ExportColumn>& columns() { return export_columns(); }

// Positions in columns(), which index ExportRow::values and the views that StoredRows::values
// gives back.
const std::size_t k_customer = export_column_index("customer");
const std::size_t k_product = export_column_index("product");
const std::size_t k_subscription = export_column_index("subscription_id");

// The rows of one file, their values packed back to back in blocks: each
// value as its length (7 bits a byte, low bits first) and its bytes. Far
// smaller than a string per value, and no block is ever copied to grow.
class StoredRows {
 public:
  // Finds a row again without decoding it. The id is kept beside the position so that sorting and
  // searching never touch the packed bytes.
  struct Ref {
    std::uint64_t id;
    std::uint32_t block;
    std::uint32_t offset;
  };

  void add(const ExportRow& row) {
    std::size_t size = 0;
    // An upper bound: each value is counted with the longest possible length prefix. The bytes
    // appended below therefore fit the capacity reserved, and the block does not reallocate.
    for (const std::string& value : row.values) size += k_longest_length + value.size();
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < size) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(size, k_block_size));
    }
    std::string& block = blocks_.back();
    // A row longer than a block has a block of its own, so offsets stay small.
    refs_.push_back({row.subscription_id, static_cast<std::uint32_t>(blocks_.size() - 1),
                     static_cast<std::uint32_t>(block.size())});
    for (const std::string& value : row.values) {
      std::size_t length = value.size();
      // The top bit of a byte says that another follows. A length of 300 becomes 0xAC 0x02: the
      // low seven bits are 44, marked with 0x80, and 300 >> 7 is 2. The loop runs at least once,
      // so an empty value still has its one zero byte.
      do {
        block += static_cast<char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0));
        length >>= 7;
      } while (length != 0);
      block += value;
    }
  }

  // Returns the values of the row, by column.
  void values(const Ref& ref, std::vector<std::string_view>& out) const {
    // Nothing marks the end of a row: decoding relies on add() having written one value per
    // column, in column order.
    const char* at = blocks_[ref.block].data() + ref.offset;
    out.clear();
    for (std::size_t i = 0; i < columns().size(); ++i) {
      std::size_t length = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      // The view points into the block, so it is valid only while this object lives; callers copy
      // what they keep.
      out.emplace_back(at, length);
      at += length;
    }
  }

  // Given out mutable so that read_old can sort it. Reordering is harmless to the rows, since each
  // reference carries its own block and offset.
  std::vector<Ref>& refs() { return refs_; }

 private:
  static constexpr std::size_t k_block_size = std::size_t{1} << 20;
  static constexpr std::size_t k_longest_length = 10;  // bytes of a 64-bit length
  std::vector<std::string> blocks_;
  std::vector<Ref> refs_;
};

// write_table uses these values as indices into its counts, in this order: added, removed,
// changed.
enum class ChangeKind { added, removed, changed };

constexpr std::string_view kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::added:
      return "added";
    case ChangeKind::removed:
      return "removed";
    case ChangeKind::changed:
      return "changed";
  }
  return {};
}

// Both values are copies in the plain form of ExportRow, because the row they come from is
// overwritten by the next one. The writers give them the form of their output.
struct FieldChange {
  std::size_t column;
  std::string old_value;
  std::string new_value;
};

// `fields` is empty for an added or removed subscription and has at least one entry for a changed
// one; write_rows tells them apart by that.
struct Change {
  ChangeKind kind;
  std::uint64_t customer_id;
  std::uint64_t subscription_id;
  std::string customer;
  std::string product;
  std::vector<FieldChange> fields;
};

// The seat sums cover all rows of each file, not only those that changed.
struct Differences {
  std::vector<Change> changes;  // in report order once sorted
  SeatSum old_seats = 0;
  SeatSum new_seats = 0;
};

std::string appears_twice(const std::string& path, std::uint64_t id) {
  return path + ": subscription " + std::to_string(id) + " appears twice";
}

// Sorts the ids and returns one that is there twice, if any.
std::optional<std::uint64_t> twice(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  // Sorting has put equal ids side by side, so comparing neighbours is enough; the lowest repeated
  // id is the one found.
  const auto found = std::adjacent_find(ids.begin(), ids.end());
  return found == ids.end() ? std::nullopt : std::optional(*found);
}

// Leaves the references sorted by id and free of duplicates, which the binary search in read_new
// needs.
std::expected<ExportLayout, std::string> read_old(ExportSource& file, StoredRows& rows, SeatSum& seats) {
  InputBuffer input(std::move(file.read));
  auto layout = read_export(file.path, input, [&](const ExportRow& row) {
    rows.add(row);
    seats += row.seats;
    // True asks the reader to go on; false would end the reading early without an error.
    return true;
  });
  if (!layout) return layout;
  auto& refs = rows.refs();
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const auto found =
      std::adjacent_find(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.id == b.id; });
  if (found != refs.end()) return std::unexpected(appears_twice(file.path, found->id));
  return layout;
}

// A value as the CSV export writes it: the price with two decimals.
std::string csv_value(std::size_t column, std::string_view value) {
  if (columns()[column].kind != ExportValue::Price) return std::string(value);
  double price = 0;
  // The plain form has as many digits as the number needs, so "12.5" becomes "12.50" here.
  std::from_chars(value.data(), value.data() + value.size(), price);
  std::string text;
  append_csv_price(text, price);
  return text;
}

// A compared column, and whether its values compare as the CSV export
// writes them: a price, when either file is CSV, to the cent it shows.
struct Compared {
  std::size_t column;
  bool as_csv;
};

// The columns both files have, but the subscription id that matches them.
// An empty JSON array as OLD has no columns, and no rows to compare.
std::vector<Compared> compared_columns(const ExportLayout& old_layout, const ExportLayout& new_layout) {
  // One CSV file is enough to round both sides: a price of 2.504 in JSON matches the 2.50 that a
  // CSV export shows for it, while two JSON files compare their prices digit for digit.
  const bool csv = old_layout.format == ExportFormat::Csv || new_layout.format == ExportFormat::Csv;
  std::vector<Compared> compared;
  for (std::size_t i = 0; i < columns().size(); ++i) {
    // The test for an empty `has` must come before the indexing, since an empty JSON array leaves
    // the old layout without entries.
    if (i != k_subscription && !old_layout.has.empty() && old_layout.has[i] && new_layout.has[i])
      compared.push_back({i, csv && columns()[i].kind == ExportValue::Price});
  }
  return compared;
}

// Reads NEW against the rows of OLD; a row of NEW that OLD lacks is added,
// one whose compared values differ changed. `matched` marks the rows of OLD
// that NEW has.
std::expected<void, std::string> read_new(ExportSource& file, const StoredRows& old_rows,
                                          const std::vector<StoredRows::Ref>& refs,
                                          const ExportLayout& old_layout, std::vector<bool>& matched,
                                          Differences& found) {
  InputBuffer input(std::move(file.read));
  // Ids of the new file, kept only to find one that is there twice. A repeated row may already
  // have added a change by then, but the error returned makes the caller drop them all.
  std::vector<std::uint64_t> ids;
  std::optional<std::vector<Compared>> compared;
  std::vector<std::string_view> old_values;
  auto layout = read_export(file.path, input, [&](const ExportRow& row) {
    // The layout of the new file is known only once a row arrives, so the columns are chosen at
    // the first row and used for the rest.
    if (!compared) compared = compared_columns(old_layout, row.layout);
    ids.push_back(row.subscription_id);
    found.new_seats += row.seats;
    // Finds the first reference whose id is not below the one sought; the id still has to be
    // compared, as the search may stop at a higher id or at the end.
    const auto at = std::lower_bound(refs.begin(), refs.end(), row.subscription_id,
                                     [](const auto& ref, std::uint64_t id) { return ref.id < id; });
    if (at == refs.end() || at->id != row.subscription_id) {
      found.changes.push_back({ChangeKind::added,
                               row.customer_id,
                               row.subscription_id,
                               row.values[k_customer],
                               row.values[k_product],
                               {}});
      return true;
    }
    // `matched` runs parallel to `refs`, so the order of `refs` must not change between here and
    // add_removed.
    matched[static_cast<std::size_t>(at - refs.begin())] = true;
    old_rows.values(*at, old_values);
    std::vector<FieldChange> fields;
    for (const auto [column, as_csv] : *compared) {
      const bool same = as_csv
                            ? csv_value(column, old_values[column]) == csv_value(column, row.values[column])
                            : old_values[column] == row.values[column];
      // Rounding serves the comparison only; the values recorded are the full ones, which the JSON
      // output shows unrounded.
      if (!same) fields.push_back({column, std::string(old_values[column]), row.values[column]});
    }
    if (!fields.empty()) {
      found.changes.push_back({ChangeKind::changed, row.customer_id, row.subscription_id,
                               row.values[k_customer], row.values[k_product], std::move(fields)});
    }
    return true;
  });
  if (!layout) return std::unexpected(layout.error());
  if (auto id = twice(ids)) return std::unexpected(appears_twice(file.path, *id));
  return {};
}

// Adds the rows of OLD that NEW lacks as removed.
void add_removed(const StoredRows& old_rows, const std::vector<StoredRows::Ref>& refs,
                 const std::vector<bool>& matched, Differences& found) {
  const std::size_t customer_id = export_column_index("customer_id");
  std::vector<std::string_view> values;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (matched[i]) continue;
    old_rows.values(refs[i], values);
    // A reference holds only the subscription id, so the customer id is parsed back from its
    // stored decimal text.
    std::uint64_t id = 0;
    std::from_chars(values[customer_id].data(), values[customer_id].data() + values[customer_id].size(), id);
    found.changes.push_back({ChangeKind::removed,
                             id,
                             refs[i].id,
                             std::string(values[k_customer]),
                             std::string(values[k_product]),
                             {}});
  }
}

// Keeps the text in memory small however many changes there are. What is left below the limit
// stays in `text`, so the caller has to write it after its loop.
void flush_if_full(std::ostream& out, std::string& text) {
  if (text.size() < k_flush_size) return;
  out << text;
  text.clear();
}

// The rows added in write_rows give their cells in this order, and the two must be changed
// together.
constexpr TableColumn k_change_columns[] = {{"Change"},   {"CustomerID", CellKind::Number},
                                            {"Customer"}, {"SubID", CellKind::Number},
                                            {"Product"},  {"Field"},
                                            {"Old"},      {"New"}};

// The changes as rows, CSV or a sheet: one per changed field, one for a
// subscription added or removed.
std::expected<void, std::string> write_rows(const FileContext& files, const Differences& found) {
  // Without a clock in `files`, the creation time given is the epoch.
  TableRows rows(files.format, files.out,
                 {.sink = files.sink,
                  .sheet = files.sheet,
                  .temp_dir = files.temp_dir,
                  .created = files.now ? files.now() : std::chrono::system_clock::time_point{},
                  .err = files.err},
                 k_change_columns);
  for (const Change& change : found.changes) {
    const std::string customer_id = std::to_string(change.customer_id);
    const std::string subscription_id = std::to_string(change.subscription_id);
    const std::string_view kind = kind_name(change.kind);
    // An added or removed subscription has no fields, so it gets one row with the last three cells
    // empty; for a changed one the loop below writes the rows.
    if (change.fields.empty())
      rows.add({kind, customer_id, change.customer, subscription_id, change.product, "", "", ""});
    for (const FieldChange& field : change.fields) {
      rows.add({kind, customer_id, change.customer, subscription_id, change.product,
                columns()[field.column].key, csv_value(field.column, field.old_value),
                csv_value(field.column, field.new_value)});
    }
  }
  // Returned rather than dropped, so that a failure to complete the output reaches the caller.
  return rows.finish();
}

// A value as the JSON export writes it: texts as strings, the rest as
// numbers and literals.
void append_json_value(std::string& out, std::size_t column, std::string_view value) {
  switch (columns()[column].kind) {
    case ExportValue::Text:
      append_json_string(out, value);
      return;
    case ExportValue::Price: {
      double price = 0;
      // The price is parsed and written again, so its form is the one append_json_number gives.
      std::from_chars(value.data(), value.data() + value.size(), price);
      append_json_number(out, price);
      return;
    }
    default:
      // The plain form of these kinds is already a valid JSON literal and needs neither quotes nor
      // escapes.
      out += value;  // an integer in decimal, or true or false
  }
}

void append_json_fields(std::string& out, const std::vector<FieldChange>& fields) {
  if (fields.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The line breaks and indents are written by hand to suit the depth of a member inside an
    // object of the outer array. The separating comma goes before each object but the first, so
    // none trails.
    out += i == 0 ? "\n      {\n        \"field\": " : ",\n      {\n        \"field\": ";
    append_json_string(out, columns()[fields[i].column].key);
    out += ",\n        \"new\": ";
    append_json_value(out, fields[i].column, fields[i].new_value);
    out += ",\n        \"old\": ";
    append_json_value(out, fields[i].column, fields[i].old_value);
    out += "\n      }";
  }
  out += "\n    ]";
}

void write_json_changes(std::ostream& out, const Differences& found) {
  // The cases below go by position in this list, so a key added or moved here means renumbering
  // them.
  constexpr std::string_view keys[] = {"change", "customer", "customer_id",
                                       "fields", "product",  "subscription_id"};
  JsonObjectArray array(keys);
  std::string text;
  for (const Change& change : found.changes) {
    array.add(text, [&](std::size_t member, std::string& value) {
      switch (member) {
        case 0:
          return append_json_string(value, kind_name(change.kind));
        case 1:
          return append_json_string(value, change.customer);
        case 2:
          return append_json_number(value, change.customer_id);
        case 3:
          return append_json_fields(value, change.fields);
        case 4:
          return append_json_string(value, change.product);
        default:
          return append_json_number(value, change.subscription_id);
      }
    });
    flush_if_full(out, text);
  }
  // Completes the array in `text`, which also holds what was not flushed; it has to come before
  // the last write.
  array.finish(text);
  out << text;
}

// A value as a table shows it: as the CSV export writes it, "—" when empty.
std::string table_value(std::size_t column, std::string_view value) {
  // The dash is chosen by the stored value, before csv_value could make a number of an empty
  // price.
  return value.empty() ? "—" : terminal_safe(csv_value(column, value));
}

constexpr std::string_view mark(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::added:
      return "+";
    case ChangeKind::removed:
      return "-";
    case ChangeKind::changed:
      return "~";
  }
  return {};
}

// The changes grouped by customer: a line for the customer, one per
// subscription under it, one per changed field under that.
void write_table(std::ostream& out, const Differences& found) {
  if (found.changes.empty()) {
    out << "  ✅ No changes.\n";
    return;
  }
  std::size_t counts[3] = {0, 0, 0};
  std::string text;
  for (std::size_t i = 0; i < found.changes.size(); ++i) {
    const Change& change = found.changes[i];
    ++counts[static_cast<std::size_t>(change.kind)];
    // A new heading starts where the customer id differs from that of the change before. This
    // works because the changes are sorted by customer; unsorted, a customer could get several
    // headings. The name is not compared, so a renamed customer stays in one group.
    if (i == 0 || found.changes[i - 1].customer_id != change.customer_id) {
      text += i == 0 ? "  " : "\n  ";
      text += (change.customer.empty() ? std::string("(no name)") : terminal_safe(change.customer)) + " · " +
              std::to_string(change.customer_id) + "\n";
    }
    text += "    " + std::string(mark(change.kind)) + " " + std::to_string(change.subscription_id) + "  " +
            terminal_safe(change.product) + "\n";
    for (const FieldChange& field : change.fields) {
      text += "        " + std::string(columns()[field.column].key) + " " +
              table_value(field.column, field.old_value) + " → " +
              table_value(field.column, field.new_value) + "\n";
    }
    flush_if_full(out, text);
  }
  text += "\n  " + std::to_string(counts[0]) + " added, " + std::to_string(counts[1]) + " removed, " +
          std::to_string(counts[2]) + " changed; seats " + seat_sum_text(found.old_seats) + " → " +
          seat_sum_text(found.new_seats) + "\n";
  out << text;
}

}  // namespace

CommandResult diff_licenses(ExportSource old_file, ExportSource new_file, const FileContext& files,
                            bool exit_status) {
  std::ostream& out = files.out;
  StoredRows old_rows;
  Differences found;
  const auto old_layout = read_old(old_file, old_rows, found.old_seats);
  if (!old_layout) return std::unexpected(old_layout.error());
  const std::vector<StoredRows::Ref>& refs = old_rows.refs();
  // One mark per old row, made after read_old because the number of rows is known only then.
  std::vector<bool> matched(refs.size(), false);
  if (auto read = read_new(new_file, old_rows, refs, *old_layout, matched, found); !read)
    return std::unexpected(read.error());
  add_removed(old_rows, refs, matched, found);
  // No two changes compare equal: neither file repeats a subscription, and one in both files gives
  // at most one change. The order is thus the same on each run, although std::sort is not stable.
  std::sort(found.changes.begin(), found.changes.end(), [](const Change& a, const Change& b) {
    return std::pair(a.customer_id, a.subscription_id) < std::pair(b.customer_id, b.subscription_id);
  });

  const auto written = by_form(
      format_spec(files.format).form,
      [&]() -> std::expected<void, std::string> {
        write_table(out, found);
        return {};
      },
      [&] { return write_rows(files, found); },
      [&]() -> std::expected<void, std::string> {
        write_json_changes(out, found);
        return {};
      });
  if (!written) return std::unexpected(written.error());
  // Tested after the output is written, so a failed write is reported as an error and not as
  // Found.
  return exit_status && !found.changes.empty() ? Outcome::Found : Outcome::Done;
}

}  // namespace tarvik
