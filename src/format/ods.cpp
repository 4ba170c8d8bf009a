#include "format/ods.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "format/zip_package.hpp"
#include "util/flush_size.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

constexpr std::string_view k_mimetype = "application/vnd.oasis.opendocument.spreadsheet";

constexpr std::string_view k_manifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\""
    " manifest:version=\"1.2\">\n"
    " <manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\""
    " manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>\n"
    " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
    " <manifest:file-entry manifest:full-path=\"settings.xml\" manifest:media-type=\"text/xml\"/>\n"
    "</manifest:manifest>\n";

// The styles of the sheet: a bold header, dates as yyyy-mm-dd, moments as
// yyyy-mm-dd hh:mm:ss and prices with two decimals, as in the XLSX sheets.
constexpr std::string_view k_content_start =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
    " xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" office:version=\"1.2\">"
    "<office:automatic-styles>"
    "<number:date-style style:name=\"N1\"><number:year number:style=\"long\"/><number:text>-</number:text>"
    "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
    "</number:date-style>"
    "<number:date-style style:name=\"N2\"><number:year number:style=\"long\"/><number:text>-</number:text>"
    "<number:month number:style=\"long\"/><number:text>-</number:text><number:day number:style=\"long\"/>"
    "<number:text> </number:text><number:hours number:style=\"long\"/><number:text>:</number:text>"
    "<number:minutes number:style=\"long\"/><number:text>:</number:text>"
    "<number:seconds number:style=\"long\"/></number:date-style>"
    "<number:number-style style:name=\"N3\"><number:number number:decimal-places=\"2\""
    " number:min-integer-digits=\"1\"/></number:number-style>"
    "<style:style style:name=\"Head\" style:family=\"table-cell\"><style:text-properties"
    " fo:font-weight=\"bold\" style:font-weight-asian=\"bold\" style:font-weight-complex=\"bold\"/>"
    "</style:style>"
    "<style:style style:name=\"Date\" style:family=\"table-cell\" style:data-style-name=\"N1\"/>"
    "<style:style style:name=\"Moment\" style:family=\"table-cell\" style:data-style-name=\"N2\"/>"
    "<style:style style:name=\"Price\" style:family=\"table-cell\" style:data-style-name=\"N3\"/>";

constexpr std::string_view k_content_end = "</office:spreadsheet></office:body></office:document-content>\n";

// The rows whose cells set the column widths, and the widths' bounds in
// characters, as for XLSX.
constexpr std::size_t k_measured_rows = 1000;
constexpr std::size_t k_narrowest = 8;
constexpr std::size_t k_widest = 60;

// Characters that XML 1.0 does not allow anywhere in a document.
bool allowed_in_xml(std::int32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  return code_point != 0xFFFE && code_point != 0xFFFF;
}

// The entity for a character that XML markup reserves, or nothing. A double
// quote needs one only inside an attribute value.
std::string_view xml_entity(std::int32_t code_point, bool in_attribute) {
  switch (code_point) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return in_attribute ? "&quot;" : "";
    default:
      return {};
  }
}

// Appends `text` for an attribute value in double quotes. Invalid UTF-8
// becomes U+FFFD, characters XML cannot carry are dropped, and white space
// is written as character references so that it survives normalization.
void append_attribute(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Utf8Step d = next_utf8(text);
    if (d.code_point < 0) {
      out += k_replacement_character;
    } else if (!allowed_in_xml(d.code_point)) {
    } else if (const std::string_view entity = xml_entity(d.code_point, true); !entity.empty()) {
      out += entity;
    } else if (d.code_point == '\t') {
      out += "&#9;";
    } else if (d.code_point == '\n') {
      out += "&#10;";
    } else if (d.code_point == '\r') {
      out += "&#13;";
    } else {
      out += text.substr(0, d.length);
    }
    text.remove_prefix(d.length);
  }
}

void append_spaces(std::string& out, std::size_t count) {
  if (count == 1) {
    out += "<text:s/>";
    return;
  }
  out += "<text:s text:c=\"";
  out += std::to_string(count);
  out += "\"/>";
}

// Appends `text` as the content of a <text:p>. A paragraph collapses white
// space, so runs of spaces that a reader would drop are written as <text:s>
// and tabs as <text:tab/>. Each line break (LF, CR LF or CR) starts a new
// paragraph, which is how spreadsheets store the lines of a cell. Escaping
// and invalid characters as for attributes.
// Most texts are printable ASCII with single spaces between words: they go
// in as they are. (A space is never first, so text[i - 1] exists.)
enum class ParagraphByte : std::uint8_t { plain, space, other };

constexpr std::array<ParagraphByte, 256> k_paragraph_bytes = [] {
  std::array<ParagraphByte, 256> table{};
  table.fill(ParagraphByte::other);
  for (int c = 0x21; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = ParagraphByte::plain;
  for (const char c : {'&', '<', '>'}) table[static_cast<unsigned char>(c)] = ParagraphByte::other;
  table[' '] = ParagraphByte::space;
  return table;
}();

bool is_plain_paragraph(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (k_paragraph_bytes[static_cast<unsigned char>(text[i])]) {
      case ParagraphByte::plain:
        break;
      case ParagraphByte::space:
        if (text[i - 1] == ' ') return false;
        break;
      case ParagraphByte::other:
        return false;
    }
  }
  return true;
}

void append_paragraph_text(std::string& out, std::string_view text) {
  if (is_plain_paragraph(text)) {
    out += text;
    return;
  }
  bool after_character = false;  // a single space here would be kept as is
  while (!text.empty()) {
    if (text.front() == ' ') {
      std::size_t run = text.find_first_not_of(' ');
      if (run == std::string_view::npos) run = text.size();
      const bool keep_one = after_character && run < text.size();
      if (keep_one) out += ' ';
      if (const std::size_t rest = keep_one ? run - 1 : run; rest > 0) append_spaces(out, rest);
      text.remove_prefix(run);
      after_character = false;
      continue;
    }
    const Utf8Step d = next_utf8(text);
    if (d.code_point < 0) {
      out += k_replacement_character;
      after_character = true;
    } else if (d.code_point == '\t') {
      out += "<text:tab/>";
      after_character = false;
    } else if (d.code_point == '\n' || d.code_point == '\r') {
      if (d.code_point == '\r' && text.size() > 1 && text[1] == '\n') text.remove_prefix(1);
      out += "</text:p><text:p>";
      after_character = false;
    } else if (!allowed_in_xml(d.code_point)) {
      // dropped; the state of the line stays as it was
    } else {
      const std::string_view entity = xml_entity(d.code_point, false);
      out += entity.empty() ? text.substr(0, d.length) : entity;
      after_character = true;
    }
    text.remove_prefix(d.length);
  }
}

// The xsd:double form of a number: the shortest text that reads back as the
// same value, in `buffer`.
std::string_view number_value(double value, char (&buffer)[32]) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Ids and counts: a whole number up to 2^53 is its digits, unless the
  // exponent form (its digits without trailing zeros, a point after the
  // first of several, "e+" and two digits) is shorter, as to_chars chooses.
  if (value >= 1 && value <= 9007199254740992.0 && value == std::floor(value)) {
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(value)).ptr;
    const auto digits = static_cast<std::size_t>(end - buffer);
    std::size_t significant = digits;
    while (buffer[significant - 1] == '0') --significant;
    if (digits <= significant + (significant > 1 ? 1 : 0) + 4) return {buffer, digits};
  }
  // Prices: a number from 0.01 to 10^13 in size, not whole, that reads back
  // from its cents is those digits in fixed form, trailing zero dropped. A
  // decimal of at most 15 significant digits is the only one that reads
  // back as its double, so it is the shortest; and from 0.01 on the fixed
  // form is shorter than the exponent form.
  if (const double size = std::fabs(value); size >= 0.01 && size < 1e13) {
    const auto cents = static_cast<std::int64_t>(std::llround(value * 100));
    if (cents % 100 != 0) {
      const std::uint64_t magnitude = static_cast<std::uint64_t>(cents < 0 ? -cents : cents);
      char* at = buffer;
      if (cents < 0) *at++ = '-';
      at = std::to_chars(at, buffer + sizeof buffer, magnitude / 100).ptr;
      *at++ = '.';
      *at++ = static_cast<char>('0' + magnitude / 10 % 10);
      if (magnitude % 10 != 0) *at++ = static_cast<char>('0' + magnitude % 10);
      // The decimal reads back as the double nearest to cents / 100, which
      // is what the division gives: both of its operands are exact.
      if (static_cast<double>(cents) / 100 == value) {
        return {buffer, static_cast<std::size_t>(at - buffer)};
      }
    }
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

// The text a spreadsheet shows for a number: whole numbers in plain digits,
// others in the shortest digits that read back as the same value, never in
// exponent form (100000, 12.5, 0.0000001).
void append_number_text(std::string& out, double value) {
  if (!std::isfinite(value)) {
    char buffer[32];
    out += number_value(value, buffer);
    return;
  }
  char buffer[400];  // the longest fixed form of a double fits
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
}

constexpr std::string_view k_number_cell_start =
    "<table:table-cell office:value-type=\"float\" office:value=\"";
constexpr std::string_view k_number_cell_middle = "\"><text:p>";
constexpr std::string_view k_text_cell_start = "<table:table-cell office:value-type=\"string\"><text:p>";
constexpr std::string_view k_cell_end = "</text:p></table:table-cell>";
constexpr std::string_view k_date_cell_start =
    "<table:table-cell table:style-name=\"Date\" office:value-type=\"date\" office:date-value=\"";
constexpr std::string_view k_price_cell_start =
    "<table:table-cell table:style-name=\"Price\" office:value-type=\"float\" office:value=\"";
constexpr std::string_view k_row_start = "<table:table-row>";
constexpr std::string_view k_row_end = "</table:table-row>";

// Copies `part` to `at` and returns the end: a part of a known length is
// copied inline, and so are the short ones of a length known only here,
// by two copies that may overlap, instead of a call for a few bytes.
[[gnu::always_inline]] inline char* put_part(char* at, std::string_view part) {
  const std::size_t n = part.size();
  const char* from = part.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(at, &head, 8);
    std::memcpy(at + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(at, &head, 4);
    std::memcpy(at + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) at[i] = from[i];
  } else {
    std::memcpy(at, from, n);
  }
  return at + n;
}

// Appends the parts in one step: one check of the room, then copies whose
// lengths the compiler mostly knows.
// (The new size is counted here: when the string grows, libstdc++ 12 hands
// the operation its grown capacity, not the size asked for.)
template <class... Parts>
[[gnu::always_inline, gnu::flatten]] inline void append_parts(std::string& out, const Parts&... parts) {
  const std::size_t old_size = out.size();
  const std::size_t new_size = old_size + (std::string_view(parts).size() + ...);
  out.resize_and_overwrite(new_size, [&](char* data, std::size_t) {
    char* at = data + old_size;
    ((at = put_part(at, std::string_view(parts))), ...);
    return new_size;
  });
}

// Appends a date as a date cell: its value, and the yyyy-mm-dd it shows.
void append_date_cell(std::string& out, const SheetDate& date) {
  char text[16];
  std::string_view shown;
  if (date.year >= 0 && date.year <= 9999 && date.month <= 99 && date.day <= 99) {
    // Most cells are dates of four-digit years: their digits, without a
    // call to format them.
    const auto digit = [](unsigned n) { return static_cast<char>('0' + n % 10); };
    const auto year = static_cast<unsigned>(date.year);
    text[0] = digit(year / 1000);
    text[1] = digit(year / 100);
    text[2] = digit(year / 10);
    text[3] = digit(year);
    text[4] = '-';
    text[5] = digit(date.month / 10);
    text[6] = digit(date.month);
    text[7] = '-';
    text[8] = digit(date.day / 10);
    text[9] = digit(date.day);
    shown = std::string_view(text, 10);
  } else {
    const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
    shown = std::string_view(text, static_cast<std::size_t>(length));
  }
  append_parts(out, k_date_cell_start, shown, k_number_cell_middle, shown, k_cell_end);
}

// Appends a moment as a date cell: its value, and the yyyy-mm-dd hh:mm:ss
// it shows.
void append_date_time_cell(std::string& out, const SheetDateTime& moment) {
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", moment.date.year, moment.date.month,
                    moment.date.day, moment.hour, moment.minute, moment.second);
  std::string value(text, static_cast<std::size_t>(length));
  out += "<table:table-cell table:style-name=\"Moment\" office:value-type=\"date\" office:date-value=\"";
  out += value;
  out += "\"><text:p>";
  value[10] = ' ';
  out += value;
  out += "</text:p></table:table-cell>";
}

// Appends a price as a number cell shown with two decimals.
void append_price_cell(std::string& out, double price) {
  char buffer[32];
  const std::string_view value = number_value(price, buffer);
  char shown[400];
  std::string_view text = value;
  if (const double size = std::fabs(price); size < 1e13) {
    // A price of at most two decimals, as nearly all are, from its cents,
    // when they read back as it; else to_chars' two decimals.
    const auto cents = static_cast<std::int64_t>(std::llround(price * 100));
    if (static_cast<double>(cents) / 100 == price) {
      const std::uint64_t magnitude = static_cast<std::uint64_t>(cents < 0 ? -cents : cents);
      char* at = shown;
      if (cents < 0) *at++ = '-';
      at = std::to_chars(at, shown + sizeof shown, magnitude / 100).ptr;
      *at++ = '.';
      *at++ = static_cast<char>('0' + magnitude / 10 % 10);
      *at++ = static_cast<char>('0' + magnitude % 10);
      text = std::string_view(shown, static_cast<std::size_t>(at - shown));
    } else {
      const auto result = std::to_chars(shown, shown + sizeof shown, price, std::chars_format::fixed, 2);
      text = std::string_view(shown, static_cast<std::size_t>(result.ptr - shown));
    }
  } else if (std::isfinite(price)) {
    const auto result = std::to_chars(shown, shown + sizeof shown, price, std::chars_format::fixed, 2);
    text = std::string_view(shown, static_cast<std::size_t>(result.ptr - shown));
  }
  append_parts(out, k_price_cell_start, value, k_number_cell_middle, text, k_cell_end);
}

void append_cell(std::string& out, const OdsCell& cell) {
  // Texts first: most cells are texts.
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    if (text->empty()) {
      out += "<table:table-cell office:value-type=\"string\"><text:p/></table:table-cell>";
    } else if (is_plain_paragraph(*text)) {
      append_parts(out, k_text_cell_start, *text, k_cell_end);
    } else {
      out += k_text_cell_start;
      append_paragraph_text(out, *text);
      out += k_cell_end;
    }
    return;
  }
  if (const auto* date = std::get_if<SheetDate>(&cell)) return append_date_cell(out, *date);
  if (const auto* moment = std::get_if<SheetDateTime>(&cell)) return append_date_time_cell(out, *moment);
  if (std::holds_alternative<SheetEmpty>(cell)) {
    out += "<table:table-cell/>";
    return;
  }
  if (const auto* price = std::get_if<SheetPrice>(&cell)) return append_price_cell(out, price->value);
  const double* number = std::get_if<double>(&cell);
  char buffer[32];
  const std::string_view value = number_value(*number, buffer);
  // The shortest form is the fixed one unless it took an exponent, so most
  // numbers are formatted once.
  if (std::isfinite(*number) && value.find('e') == std::string_view::npos) {
    append_parts(out, k_number_cell_start, value, k_number_cell_middle, value, k_cell_end);
    return;
  }
  append_parts(out, k_number_cell_start, value, k_number_cell_middle);
  append_number_text(out, *number);
  out += k_cell_end;
}

// The characters a cell shows, for its column's width.
std::size_t shown_length(const OdsCell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    return static_cast<std::size_t>(std::count_if(
        text->begin(), text->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }
  if (std::holds_alternative<SheetDate>(cell)) return 10;
  if (std::holds_alternative<SheetDateTime>(cell)) return 19;
  if (std::holds_alternative<SheetEmpty>(cell)) return 0;
  const bool price = std::holds_alternative<SheetPrice>(cell);
  const double value = price ? std::get<SheetPrice>(cell).value : std::get<double>(cell);
  if (!std::isfinite(value)) return 3;
  char buffer[400];
  const auto result = price
                          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2)
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  return static_cast<std::size_t>(result.ptr - buffer);
}

// "A", "B", ..., "Z", "AA", ...: the letters of the column at `index`.
std::string column_letters(std::size_t index) {
  std::string letters;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters;
}

// The sheet's name as a cell address names it: in single quotes, a quote
// doubled.
std::string quoted_sheet_name(std::string_view name) {
  std::string quoted = "'";
  for (const char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// The spreadsheet being written: content.xml is deflated a bounded piece
// at a time into an unnamed temporary file, and finish() packs it into the
// file it is given, its styles and columns before the rows and the
// autofilter after them, and settings.xml, which freezes the header.
class OdsSheet final : public SheetWriter {
 public:
  OdsSheet(DeflatedEntry entry, std::string_view sheet) : content_(std::move(entry)), sheet_name_(sheet) {
    buffer_.reserve(k_flush_size * 2);
  }

  void add_row(std::span<const OdsCell> cells) override {
    if (rows_ < k_measured_rows) measure(cells);
    if (rows_ == 0) {
      columns_ = std::max<std::size_t>(cells.size(), 1);
      write_header(cells);
    } else {
      append_parts(buffer_, k_row_start);
      for (const OdsCell& cell : cells) append_cell(buffer_, cell);
      if (cells.empty()) buffer_ += "<table:table-cell/>";
      append_parts(buffer_, k_row_end);
    }
    ++rows_;
    if (buffer_.size() >= k_flush_size) flush();
  }

  std::expected<void, std::string> finish(int fd) override {
    if (rows_ == 0) {
      // A table needs at least one row to be valid.
      columns_ = 1;
      buffer_ += "<table:table-row><table:table-cell/></table:table-row>";
      rows_ = 1;
    }
    flush();
    const std::size_t columns = std::max(columns_, widths_.size());
    std::string head(k_content_start);
    for (std::size_t column = 0; column < columns; ++column) {
      const std::size_t width =
          std::clamp(column < widths_.size() ? widths_[column] : 0, k_narrowest, k_widest);
      // As wide as that many digits of the default font, whichever font a
      // machine falls back to, with room on both sides: 8 pixels a
      // character and 16 more, in the inches of a 96-dpi screen.
      char inches[32];
      std::snprintf(inches, sizeof inches, "%.4fin", static_cast<double>(width * 8 + 16) / 96.0);
      head += "<style:style style:name=\"co" + std::to_string(column + 1) +
              "\" style:family=\"table-column\"><style:table-column-properties style:column-width=\"" +
              inches + "\"/></style:style>";
    }
    head += "</office:automatic-styles><office:body><office:spreadsheet><table:table table:name=\"";
    append_attribute(head, sheet_name_);
    head += "\">";
    for (std::size_t column = 0; column < columns; ++column)
      head += "<table:table-column table:style-name=\"co" + std::to_string(column + 1) + "\"/>";

    const std::string sheet = quoted_sheet_name(sheet_name_);
    const std::string range =
        sheet + ".A1:" + sheet + "." + column_letters(columns - 1) + std::to_string(rows_);
    std::string tail =
        "</table:table><table:database-ranges><table:database-range table:name=\"__Anonymous_Sheet_DB__0\" "
        "table:target-range-address=\"";
    append_attribute(tail, range);
    tail += "\" table:display-filter-buttons=\"true\"/></table:database-ranges>";
    tail += k_content_end;

    const std::string settings = settings_part();
    // "mimetype" comes first and stored, as OpenDocument readers expect to
    // find it at a fixed offset.
    const ZipPart before[] = {{"mimetype", k_mimetype, true}, {"META-INF/manifest.xml", k_manifest}};
    const ZipPart after[] = {{"settings.xml", settings}};
    return write_zip_package(fd, before, {"content.xml", head, std::move(content_), tail}, after);
  }

 private:
  void measure(std::span<const OdsCell> cells) {
    if (widths_.size() < cells.size()) widths_.resize(cells.size(), 0);
    for (std::size_t column = 0; column < cells.size(); ++column)
      widths_[column] = std::max(widths_[column], shown_length(cells[column]));
  }

  // The header, its texts in bold.
  void write_header(std::span<const OdsCell> cells) {
    buffer_ += k_row_start;
    for (const OdsCell& cell : cells) {
      const auto* text = std::get_if<std::string_view>(&cell);
      if (text == nullptr) {
        append_cell(buffer_, cell);
        continue;
      }
      buffer_ += "<table:table-cell table:style-name=\"Head\" office:value-type=\"string\"><text:p>";
      append_paragraph_text(buffer_, *text);
      buffer_ += k_cell_end;
    }
    if (cells.empty()) buffer_ += "<table:table-cell/>";
    buffer_ += k_row_end;
  }

  // The view's settings: the first row frozen, as a split that stays.
  std::string settings_part() const {
    const auto item = [](std::string_view name, std::string_view type, std::string_view value) {
      return "<config:config-item config:name=\"" + std::string(name) + "\" config:type=\"" +
             std::string(type) + "\">" + std::string(value) + "</config:config-item>";
    };
    std::string name;
    append_attribute(name, sheet_name_);
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<office:document-settings xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
        " xmlns:config=\"urn:oasis:names:tc:opendocument:xmlns:config:1.0\" office:version=\"1.2\">"
        "<office:settings><config:config-item-set config:name=\"ooo:view-settings\">"
        "<config:config-item-map-indexed config:name=\"Views\"><config:config-item-map-entry>";
    xml += item("ViewId", "string", "view1");
    xml +=
        "<config:config-item-map-named config:name=\"Tables\"><config:config-item-map-entry config:name=\"" +
        name + "\">";
    xml += item("HorizontalSplitMode", "short", "0");
    xml += item("VerticalSplitMode", "short", "2");
    xml += item("HorizontalSplitPosition", "int", "0");
    xml += item("VerticalSplitPosition", "int", "1");
    xml += item("ActiveSplitRange", "short", "2");
    xml += item("PositionLeft", "int", "0");
    xml += item("PositionRight", "int", "0");
    xml += item("PositionTop", "int", "0");
    xml += item("PositionBottom", "int", "1");
    xml += "</config:config-item-map-entry></config:config-item-map-named>";
    xml += item("ActiveTable", "string", name);
    xml +=
        "</config:config-item-map-entry></config:config-item-map-indexed></config:config-item-set>"
        "</office:settings></office:document-settings>\n";
    return xml;
  }

  // Compresses what the buffer holds into the content file.
  void flush() {
    content_.write(buffer_);
    buffer_.clear();
  }

  DeflatedEntry content_;
  std::string sheet_name_;
  std::string buffer_;
  std::size_t rows_ = 0;
  std::size_t columns_ = 1;          // the header's cells
  std::vector<std::size_t> widths_;  // the longest cell of each column so far
};

}  // namespace

std::expected<std::unique_ptr<SheetWriter>, std::string> make_ods_writer(const SheetOptions& options) {
  auto content = DeflatedEntry::create(options.temp_dir);
  if (!content) return std::unexpected(content.error());
  return std::make_unique<OdsSheet>(std::move(*content), options.sheet.name);
}

}  // namespace tarvik
