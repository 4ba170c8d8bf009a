#include "format/xlsx.hpp"

#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "format/zip_parts.hpp"
#include "util/errno_text.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

// libxlsxwriter makes the workbook: its package, styles, document
// properties, and the sheet's frozen header, column widths and autofilter.
// The rows below the header it would write one formatted call per cell and
// deflate at its default level, several times the cost of the rest of an
// export; they are written here instead, straight into the sheet's XML as
// libxlsxwriter writes it in constant-memory mode (inline strings), and
// deflated as they come (by ISA-L or zlib at their fastest level, as the
// ODS writer deflates its sheet). At the end the workbook's
// own sheet gets these rows spliced in before its closing tag, and the
// package is copied around it.

namespace tarvik {
namespace {

using zip_parts::DeflatedContent;
using zip_parts::Deflater;
using zip_parts::FilePtr;
using zip_parts::Flush;

constexpr std::string_view k_sheet_part = "xl/worksheets/sheet1.xml";

// The rows whose cells set the column widths, and the widths' bounds.
constexpr std::size_t k_measured_rows = 1000;
constexpr std::size_t k_narrowest = 8;
constexpr std::size_t k_widest = 60;
// The most characters a cell holds.
constexpr std::size_t k_longest_text = 32767;

std::string_view error_text(lxw_error error) { return lxw_strerror(error); }

// The reason of a failure to pack the workbook: the system's, such as "No
// space left on device", where a file operation failed with one.
std::string packing_failure(lxw_error error, int system_error) {
  const bool on_files = error == LXW_ERROR_CREATING_XLSX_FILE || error == LXW_ERROR_CREATING_TMPFILE ||
                        error == LXW_ERROR_ZIP_FILE_OPERATION || error == LXW_ERROR_ZIP_FILE_ADD ||
                        error == LXW_ERROR_ZIP_CLOSE;
  if (on_files && system_error != 0) return errno_text(system_error);
  return std::string(error_text(error));
}

// Keeps libxlsxwriter's own messages, which it prints to the C library's
// standard error, off the program's: a failure reaches the user as the
// report's error line. (The GNU C library documents `stderr` as a variable
// a program may set.)
class QuietLibrary {
 public:
  QuietLibrary() : saved_(stderr), sink_(std::fopen("/dev/null", "w")) {
    if (sink_ != nullptr) stderr = sink_;
  }
  QuietLibrary(const QuietLibrary&) = delete;
  QuietLibrary& operator=(const QuietLibrary&) = delete;
  ~QuietLibrary() {
    stderr = saved_;
    if (sink_ != nullptr) std::fclose(sink_);
  }

 private:
  std::FILE* saved_;
  std::FILE* sink_;
};

// "A", "B", ..., "Z", "AA", ...: the letters of the column at `index`.
std::string column_letters(std::size_t index) {
  std::string letters;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), char('A' + (n - 1) % 26));
  return letters;
}

// Appends a number as a spreadsheet stores it: the shortest text that
// reads back as the same value.
void append_number(std::string& out, double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The characters a number shows: its shortest form, or two decimals.
std::size_t shown_length(double value, bool price) {
  if (!std::isfinite(value)) return 0;
  char buffer[400];
  const auto result = price
                          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2)
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  return static_cast<std::size_t>(result.ptr - buffer);
}

// The day as a spreadsheet's serial number (days since 1899-12-30, with
// the year 1900 counted as a leap year, as spreadsheets do); nothing
// before 1900.
std::optional<long> serial_day(const SheetDate& date) {
  if (date.year < 1900) return std::nullopt;
  using namespace std::chrono;
  const sys_days day{year_month_day{year{date.year}, month{date.month}, std::chrono::day{date.day}}};
  long serial = (day - sys_days{1899y / December / 30d}).count();
  if (serial < 61) --serial;  // before the 29 February 1900 that never was
  return serial;
}

// Appends `text` as the content of a <t> element: XML's reserved
// characters escaped, other control characters as _xHHHH_, invalid UTF-8
// as U+FFFD. Returns the characters it holds.
std::size_t append_text(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '&' || c == '<' || c == '>' || c == '_') {
      plain = false;
      break;
    }
  }
  if (plain && text.size() <= k_longest_text) {
    out += text;
    return text.size();
  }
  std::size_t count = 0;
  while (!text.empty() && count < k_longest_text) {
    const Utf8Step step = next_utf8(text);
    const std::int32_t code = step.code_point;
    if (code < 0) {
      out += k_replacement_character;
    } else if (code == '&') {
      out += "&amp;";
    } else if (code == '<') {
      out += "&lt;";
    } else if (code == '>') {
      out += "&gt;";
    } else if ((code < 0x20 && code != '\t' && code != '\n') || code == 0xFFFE || code == 0xFFFF) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "_x%04X_", static_cast<unsigned>(code));
      out += escape;
    } else if (code == '_' && text.size() >= 7 && text[1] == 'x' && text[6] == '_') {
      out += "_x005F_";  // a literal "_xHHHH_" is not read as an escape
    } else {
      out += text.substr(0, step.length);
    }
    text.remove_prefix(step.length);
    ++count;
  }
  return count;
}

}  // namespace

struct XlsxWriter::State {
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* header = nullptr;
  std::int32_t date_style = 0;
  std::int32_t price_style = 0;
  std::int32_t moment_style = 0;
  std::string temp_dir;
  std::size_t row = 0;               // the next row's index
  std::vector<std::size_t> widths;   // the longest cell of each column so far
  std::vector<std::string> columns;  // the letters of each column so far
  lxw_error error = LXW_NO_ERROR;
  int write_error = 0;
  std::optional<std::string> deflate_error;
  // The rows below the header, deflated into an unnamed file.
  std::unique_ptr<DeflatedContent> rows;
  Deflater deflater;
  std::string buffer;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (workbook != nullptr) lxw_workbook_free(workbook);
  }

  void measure(std::size_t column, std::size_t length) {
    if (row >= k_measured_rows) return;
    if (widths.size() <= column) widths.resize(column + 1, 0);
    widths[column] = std::max(widths[column], length);
  }

  const std::string& letters(std::size_t column) {
    while (columns.size() <= column) columns.push_back(column_letters(columns.size()));
    return columns[column];
  }

  // The header, through libxlsxwriter, in bold.
  void write_header(std::span<const SheetCell> cells) {
    for (std::size_t column = 0; column < cells.size() && column < LXW_COL_MAX; ++column) {
      const auto* text = std::get_if<std::string_view>(&cells[column]);
      if (text == nullptr || text->empty()) continue;
      std::string safe;
      measure(column, append_text(safe, *text));
      const lxw_error written = worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(column),
                                                       decode_utf8_lossy(*text).c_str(), header);
      if (error == LXW_NO_ERROR) error = written;
    }
  }

  void start_cell(std::size_t column, std::string_view attributes) {
    buffer += "<c r=\"";
    buffer += letters(column);
    buffer += row_number;
    buffer += '"';
    buffer += attributes;
    buffer += '>';
  }

  void append_style(std::int32_t style) {
    buffer += " s=\"";
    buffer += std::to_string(style);
    buffer += '"';
  }

  void write_cell(std::size_t column, const SheetCell& cell) {
    if (const auto* text = std::get_if<std::string_view>(&cell)) {
      if (text->empty()) return;
      const bool spaced = std::isspace(static_cast<unsigned char>(text->front())) != 0 ||
                          std::isspace(static_cast<unsigned char>(text->back())) != 0;
      start_cell(column, " t=\"inlineStr\"");
      buffer += spaced ? "<is><t xml:space=\"preserve\">" : "<is><t>";
      measure(column, append_text(buffer, *text));
      buffer += "</t></is></c>";
    } else if (const auto* number = std::get_if<double>(&cell)) {
      if (!std::isfinite(*number)) return;
      measure(column, shown_length(*number, false));
      start_cell(column, "");
      buffer += "<v>";
      append_number(buffer, *number);
      buffer += "</v></c>";
    } else if (const auto* amount = std::get_if<SheetPrice>(&cell)) {
      if (!std::isfinite(amount->value)) return;
      measure(column, shown_length(amount->value, true));
      start_cell(column, price_attribute);
      buffer += "<v>";
      append_number(buffer, amount->value);
      buffer += "</v></c>";
    } else if (const auto* moment = std::get_if<SheetDateTime>(&cell)) {
      const auto serial = serial_day(moment->date);
      if (!serial) return;
      measure(column, 19);
      start_cell(column, moment_attribute);
      buffer += "<v>";
      const double seconds = moment->hour * 3600.0 + moment->minute * 60.0 + moment->second;
      append_number(buffer, static_cast<double>(*serial) + seconds / 86400.0);
      buffer += "</v></c>";
    } else if (const auto* day = std::get_if<SheetDate>(&cell)) {
      const auto serial = serial_day(*day);
      if (!serial) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%04d-%02u-%02u", day->year, day->month, day->day);
        write_cell(column, SheetCell(std::string_view(shown)));
        return;
      }
      measure(column, 10);
      start_cell(column, date_attribute);
      buffer += "<v>";
      buffer += std::to_string(*serial);
      buffer += "</v></c>";
    }
  }

  // Deflates what the buffer holds into the rows' file.
  void flush(Flush how = Flush::None) {
    if (!deflate_error && write_error == 0) {
      rows->crc = Deflater::crc(rows->crc, buffer);
      rows->size += buffer.size();
      const bool deflated = deflater.deflate(buffer, how, [&](const void* out, std::size_t produced) {
        if (std::fwrite(out, 1, produced, rows->file.get()) != produced) {
          write_error = errno != 0 ? errno : EIO;
          return false;
        }
        rows->compressed_size += produced;
        return true;
      });
      if (!deflated) deflate_error = "cannot compress";
    }
    buffer.clear();
  }

  std::string row_number;
  std::string date_attribute;
  std::string price_attribute;
  std::string moment_attribute;
};

XlsxWriter::XlsxWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;
XlsxWriter::~XlsxWriter() = default;

std::expected<XlsxWriter, std::string> XlsxWriter::create(const SheetName& sheet,
                                                          const std::filesystem::path& temp_dir) {
  auto state = std::make_unique<State>();
  state->temp_dir = temp_dir.string();
  auto rows_file = zip_parts::open_spill_file(temp_dir);
  if (!rows_file) return std::unexpected(rows_file.error());
  state->rows = std::make_unique<DeflatedContent>(DeflatedContent{.file = std::move(*rows_file)});
  state->buffer.reserve(k_flush_size * 2);

  const QuietLibrary quiet;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = state->temp_dir.data();
  // The file is named only when the workbook is packed (see finish).
  state->workbook = workbook_new_opt("unnamed.xlsx", &options);
  if (state->workbook == nullptr) return std::unexpected(std::string("cannot start a workbook"));
  const std::string name(sheet.name);
  state->sheet = workbook_add_worksheet(state->workbook, name.c_str());
  if (state->sheet == nullptr) return std::unexpected("cannot create a temporary file in " + state->temp_dir);

  state->header = workbook_add_format(state->workbook);
  format_set_bold(state->header);
  lxw_format* date = workbook_add_format(state->workbook);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* price = workbook_add_format(state->workbook);
  format_set_num_format(price, "0.00");
  lxw_format* moment = workbook_add_format(state->workbook);
  format_set_num_format(moment, "yyyy-mm-dd hh:mm:ss");
  // The styles the rows refer to, numbered now as the workbook's styles
  // part will number them.
  lxw_format_get_xf_index(state->header);
  state->date_style = lxw_format_get_xf_index(date);
  state->price_style = lxw_format_get_xf_index(price);
  state->moment_style = lxw_format_get_xf_index(moment);
  state->date_attribute = " s=\"" + std::to_string(state->date_style) + "\"";
  state->price_attribute = " s=\"" + std::to_string(state->price_style) + "\"";
  state->moment_attribute = " s=\"" + std::to_string(state->moment_style) + "\"";

  std::string title(sheet.title);
  std::string creator = "tarvik " + std::string(build::version);
  lxw_doc_properties properties{};
  properties.title = title.data();
  properties.author = creator.data();
  if (const lxw_error set = workbook_set_properties(state->workbook, &properties); set != LXW_NO_ERROR)
    return std::unexpected(std::string(error_text(set)));
  return XlsxWriter(std::move(state));
}

void XlsxWriter::add_row(std::span<const SheetCell> cells) {
  State& s = *state_;
  if (s.row >= LXW_ROW_MAX) {
    if (s.error == LXW_NO_ERROR) s.error = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
    return;
  }
  if (s.row == 0) {
    s.write_header(cells);
    ++s.row;
    return;
  }
  s.row_number = std::to_string(s.row + 1);
  s.buffer += "<row r=\"";
  s.buffer += s.row_number;
  s.buffer += "\">";
  for (std::size_t column = 0; column < cells.size() && column < LXW_COL_MAX; ++column)
    s.write_cell(column, cells[column]);
  s.buffer += "</row>";
  ++s.row;
  if (s.buffer.size() >= k_flush_size) s.flush();
}

namespace {

// Deflates `text` whole into a stream of its own that ends as `how` says.
std::optional<std::string> deflated(std::string_view text, Flush how) {
  Deflater deflater;
  if (deflater.failure()) return std::nullopt;
  std::string out;
  const bool done = deflater.deflate(text, how, [&](const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
    return true;
  });
  if (!done) return std::nullopt;
  return out;
}

// Reads the entry `name` of `archive` whole.
std::optional<std::string> read_entry(zip_t* archive, std::string_view name) {
  const std::string entry(name);
  zip_stat_t stat;
  if (zip_stat(archive, entry.c_str(), 0, &stat) != 0) return std::nullopt;
  zip_file_t* file = zip_fopen(archive, entry.c_str(), 0);
  if (file == nullptr) return std::nullopt;
  std::string text(stat.size, '\0');
  const zip_int64_t got = zip_fread(file, text.data(), text.size());
  zip_fclose(file);
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) return std::nullopt;
  return text;
}

// Copies the entries of `skeleton` into a new archive written to `fd`,
// `sheet` in place of the skeleton's sheet.
std::expected<void, std::string> repack(zip_t* skeleton, int fd, std::unique_ptr<DeflatedContent> sheet) {
  zip_parts::DescriptorSink sink{.fd = fd};
  zip_error_init(&sink.error);
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> sink_error(&sink.error, &zip_error_fini);
  const auto opened = zip_parts::open_archive(sink);
  if (!opened) return std::unexpected(opened.error());
  zip_t* archive = *opened;
  const auto fail = [archive, &sink]() -> std::unexpected<std::string> {
    const int system_error = zip_error_code_system(&sink.error);
    std::string text = system_error != 0 ? errno_text(system_error) : zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(std::move(text));
  };
  const zip_int64_t entries = zip_get_num_entries(skeleton, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(skeleton, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return fail();
    zip_source_t* source = nullptr;
    if (name == k_sheet_part) {
      zip_error_init(&sheet->error);
      source = zip_source_function(archive, zip_parts::deflated_source, sheet.get());
      if (source != nullptr) sheet.release();  // the source frees it now
    } else {
      source = zip_source_zip(archive, skeleton, static_cast<zip_uint64_t>(i), 0, 0, -1);
    }
    if (source == nullptr) return fail();
    if (zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return fail();
    }
  }
  if (zip_close(archive) != 0) return fail();
  return {};
}

// Closes the workbook, which writes it without the rows into an unnamed
// file in `temp_dir` (libxlsxwriter opens its file by name, and the
// descriptor's own name reopens the very file), and opens that file again
// as an archive to copy from. Closing frees the workbook, whatever the
// outcome.
std::expected<zip_t*, std::string> close_workbook(lxw_workbook*& workbook,
                                                  const std::filesystem::path& temp_dir) {
  const auto skeleton_fd = open_unnamed_file(temp_dir);
  if (!skeleton_fd) return std::unexpected(skeleton_fd.error());
  const std::string path = "/proc/self/fd/" + std::to_string(*skeleton_fd);
  std::free(workbook->filename);
  workbook->filename = ::strdup(path.c_str());
  lxw_error closed = LXW_NO_ERROR;
  int system_error = 0;
  {
    const QuietLibrary quiet;
    errno = 0;
    closed = workbook_close(workbook);
    system_error = errno;
  }
  workbook = nullptr;  // closing frees it, whatever the outcome
  if (closed != LXW_NO_ERROR) {
    ::close(*skeleton_fd);
    return std::unexpected(packing_failure(closed, system_error));
  }
  int open_error = 0;
  zip_t* skeleton = zip_fdopen(*skeleton_fd, ZIP_RDONLY, &open_error);  // takes the descriptor
  if (skeleton == nullptr) {
    ::close(*skeleton_fd);
    return std::unexpected(std::string("cannot read the workbook back"));
  }
  return skeleton;
}

// Returns the sheet's own XML before and after its rows (its cells end at
// </sheetData>), its extent set to the rows written, which libxlsxwriter
// knows as the header's alone.
std::expected<std::pair<std::string, std::string>, std::string> sheet_around_rows(zip_t* skeleton,
                                                                                  std::size_t columns,
                                                                                  lxw_row_t last_row) {
  auto sheet_xml = read_entry(skeleton, k_sheet_part);
  if (!sheet_xml) return std::unexpected(std::string("cannot read the workbook's sheet back"));
  std::string head;
  std::string tail;
  if (const std::size_t end = sheet_xml->find("</sheetData>"); end != std::string::npos) {
    head = sheet_xml->substr(0, end);
    tail = sheet_xml->substr(end);
  } else if (const std::size_t empty = sheet_xml->find("<sheetData/>"); empty != std::string::npos) {
    head = sheet_xml->substr(0, empty) + "<sheetData>";
    tail = "</sheetData>" + sheet_xml->substr(empty + std::strlen("<sheetData/>"));
  } else {
    return std::unexpected(std::string("cannot read the workbook's sheet back"));
  }
  if (const std::size_t at = head.find("<dimension ref=\""); at != std::string::npos) {
    const std::size_t from = at + std::strlen("<dimension ref=\"");
    const std::size_t to = head.find('"', from);
    if (to != std::string::npos)
      head.replace(from, to - from, "A1:" + column_letters(columns - 1) + std::to_string(last_row + 1));
  }
  return std::pair{std::move(head), std::move(tail)};
}

}  // namespace

std::expected<void, std::string> XlsxWriter::finish(int fd) {
  State& s = *state_;
  if (s.error != LXW_NO_ERROR) return std::unexpected(std::string(error_text(s.error)));
  s.flush(Flush::Sync);
  if (s.deflate_error) return std::unexpected(*s.deflate_error);
  if (s.write_error == 0 && std::fflush(s.rows->file.get()) != 0) s.write_error = errno != 0 ? errno : EIO;
  if (s.write_error != 0)
    return std::unexpected("cannot write a temporary file: " + errno_text(s.write_error));

  const std::size_t columns = std::max<std::size_t>(s.widths.size(), 1);
  for (std::size_t column = 0; column < s.widths.size(); ++column) {
    const auto width = std::clamp(s.widths[column], k_narrowest, k_widest);
    worksheet_set_column(s.sheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                         static_cast<double>(width), nullptr);
  }
  const auto last_row = static_cast<lxw_row_t>(std::max<std::size_t>(s.row, 1) - 1);
  worksheet_freeze_panes(s.sheet, 1, 0);
  worksheet_autofilter(s.sheet, 0, 0, last_row, static_cast<lxw_col_t>(columns - 1));

  auto skeleton = close_workbook(s.workbook, s.temp_dir);
  if (!skeleton) return std::unexpected(skeleton.error());
  const std::unique_ptr<zip_t, decltype(&zip_discard)> skeleton_owner(*skeleton, &zip_discard);

  auto around = sheet_around_rows(*skeleton, columns, last_row);
  if (!around) return std::unexpected(around.error());
  auto& [head, tail] = *around;
  const auto head_deflated = deflated(head, Flush::Sync);
  const auto tail_deflated = deflated(tail, Flush::End);
  if (!head_deflated || !tail_deflated) return std::unexpected(std::string("cannot compress"));

  auto sheet = std::move(s.rows);
  const auto rows_crc = sheet->crc;
  const auto rows_size = sheet->size;
  sheet->crc = static_cast<std::uint32_t>(
      crc32_combine(crc32_combine(Deflater::crc(0, head), rows_crc, static_cast<z_off_t>(rows_size)),
                    Deflater::crc(0, tail), static_cast<z_off_t>(tail.size())));
  sheet->size = head.size() + rows_size + tail.size();
  sheet->compressed_size += head_deflated->size() + tail_deflated->size();
  sheet->head = std::move(*head_deflated);
  sheet->tail = std::move(*tail_deflated);
  return repack(*skeleton, fd, std::move(sheet));
}

}  // namespace tarvik
