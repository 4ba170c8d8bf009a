#include "report/xlsx.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "util/errno_text.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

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

// The characters a number shows: its shortest form, or two decimals.
std::size_t shown_length(double value, bool price) {
  if (!std::isfinite(value)) return 0;
  char buffer[400];
  const auto result = price
                          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2)
                          : std::to_chars(buffer, buffer + sizeof buffer, value);
  return static_cast<std::size_t>(result.ptr - buffer);
}

// A text as a cell may hold it: well-formed UTF-8 of at most 32,767
// characters, with nothing of XML's forbidden characters (libxlsxwriter
// writes other control characters as escapes). Returns nothing when the
// text is fine as it is.
std::optional<std::string> cell_text(std::string_view text) {
  bool fine = text.size() <= k_longest_text;
  for (std::size_t i = 0; fine && i < text.size(); ++i) fine = static_cast<unsigned char>(text[i]) < 0x80;
  if (fine || (is_valid_utf8(text) && code_points(text) <= k_longest_text)) return std::nullopt;
  std::string safe = decode_utf8_lossy(text);
  if (code_points(safe) <= k_longest_text) return safe;
  std::size_t cut = 0;
  for (std::size_t count = 0; count < k_longest_text; ++count)
    cut += next_utf8(std::string_view(safe).substr(cut)).length;
  safe.resize(cut);
  return safe;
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

}  // namespace

struct XlsxWriter::State {
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* sheet = nullptr;
  lxw_format* header = nullptr;
  lxw_format* date = nullptr;
  lxw_format* price = nullptr;
  std::string temp_dir;
  lxw_row_t row = 0;
  std::vector<std::size_t> widths;  // the longest cell of each column so far
  lxw_error error = LXW_NO_ERROR;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (workbook != nullptr) lxw_workbook_free(workbook);
  }

  void keep(lxw_error failure) {
    if (error == LXW_NO_ERROR) error = failure;
  }

  void measure(std::size_t column, std::size_t length) {
    if (row >= k_measured_rows) return;
    if (widths.size() <= column) widths.resize(column + 1, 0);
    widths[column] = std::max(widths[column], length);
  }

  void write(lxw_col_t column, const SheetCell& cell) {
    lxw_format* const text_format = row == 0 ? header : nullptr;
    if (const auto* text = std::get_if<std::string_view>(&cell)) {
      if (text->empty()) return;
      const auto safe = cell_text(*text);
      const std::string_view shown = safe ? std::string_view(*safe) : *text;
      measure(column, code_points(shown));
      // The text needs its terminating NUL.
      const std::string terminated(shown);
      keep(worksheet_write_string(sheet, row, column, terminated.c_str(), text_format));
    } else if (const auto* number = std::get_if<double>(&cell)) {
      measure(column, shown_length(*number, false));
      keep(worksheet_write_number(sheet, row, column, *number, text_format));
    } else if (const auto* amount = std::get_if<SheetPrice>(&cell)) {
      measure(column, shown_length(amount->value, true));
      keep(worksheet_write_number(sheet, row, column, amount->value, price));
    } else if (const auto* day = std::get_if<SheetDate>(&cell)) {
      lxw_datetime when{.year = day->year,
                        .month = static_cast<int>(day->month),
                        .day = static_cast<int>(day->day),
                        .hour = 0,
                        .min = 0,
                        .sec = 0};
      measure(column, 10);
      keep(worksheet_write_datetime(sheet, row, column, &when, date));
    }
  }
};

XlsxWriter::XlsxWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
XlsxWriter::XlsxWriter(XlsxWriter&&) noexcept = default;
XlsxWriter& XlsxWriter::operator=(XlsxWriter&&) noexcept = default;
XlsxWriter::~XlsxWriter() = default;

std::expected<XlsxWriter, std::string> XlsxWriter::create(const SheetName& sheet,
                                                          const std::filesystem::path& temp_dir) {
  auto state = std::make_unique<State>();
  state->temp_dir = temp_dir.string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = state->temp_dir.data();
  options.use_zip64 = LXW_TRUE;
  // The file is named only when the workbook is packed (see finish).
  state->workbook = workbook_new_opt("unnamed.xlsx", &options);
  if (state->workbook == nullptr) return std::unexpected(std::string("cannot start a workbook"));
  const std::string name(sheet.name);
  state->sheet = workbook_add_worksheet(state->workbook, name.c_str());
  if (state->sheet == nullptr) return std::unexpected("cannot create a temporary file in " + state->temp_dir);

  state->header = workbook_add_format(state->workbook);
  format_set_bold(state->header);
  state->date = workbook_add_format(state->workbook);
  format_set_num_format(state->date, "yyyy-mm-dd");
  state->price = workbook_add_format(state->workbook);
  format_set_num_format(state->price, "0.00");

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
    s.keep(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    return;
  }
  for (std::size_t column = 0; column < cells.size() && column < LXW_COL_MAX; ++column)
    s.write(static_cast<lxw_col_t>(column), cells[column]);
  ++s.row;
}

std::expected<void, std::string> XlsxWriter::finish(int fd) {
  State& s = *state_;
  if (s.error != LXW_NO_ERROR) return std::unexpected(std::string(error_text(s.error)));
  const std::size_t columns = std::max<std::size_t>(s.widths.size(), 1);
  for (std::size_t column = 0; column < s.widths.size(); ++column) {
    const auto width = std::clamp(s.widths[column], k_narrowest, k_widest);
    worksheet_set_column(s.sheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                         static_cast<double>(width), nullptr);
  }
  if (s.row > 0) {
    worksheet_freeze_panes(s.sheet, 1, 0);
    worksheet_autofilter(s.sheet, 0, 0, s.row - 1, static_cast<lxw_col_t>(columns - 1));
  }
  // libxlsxwriter opens its file by name when it packs the workbook; the
  // descriptor's own name reopens the very file.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::free(s.workbook->filename);
  s.workbook->filename = ::strdup(path.c_str());
  const QuietLibrary quiet;
  errno = 0;
  const lxw_error closed = workbook_close(s.workbook);
  const int system_error = errno;
  s.workbook = nullptr;  // closing frees it, whatever the outcome
  if (closed != LXW_NO_ERROR) return std::unexpected(packing_failure(closed, system_error));
  return {};
}

}  // namespace tarvik
