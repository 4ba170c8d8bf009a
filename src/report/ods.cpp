#include "report/ods.hpp"

#include <unistd.h>
#include <zip.h>
#if TARVIK_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "util/errno_text.hpp"
#include "util/temp_file.hpp"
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
    "</manifest:manifest>\n";

constexpr std::string_view k_content_start =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
    "<office:body><office:spreadsheet><table:table table:name=\"";

constexpr std::string_view k_content_end =
    "</table:table></office:spreadsheet></office:body></office:document-content>\n";

constexpr std::size_t k_flush_size = std::size_t{1} << 16;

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
void append_paragraph_text(std::string& out, std::string_view text) {
  // Most texts are printable ASCII with single spaces between words: they go
  // in as they are. (A space is never first, so text[i - 1] exists.)
  bool plain = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (std::size_t i = 0; plain && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c > 0x20 ? c < 0x7F && c != '&' && c != '<' && c != '>' : c == ' ' && text[i - 1] != ' ';
  }
  if (plain) {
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

// Appends a date as a date cell: its value, and the yyyy-mm-dd it shows.
void append_date_cell(std::string& out, const SheetDate& date) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
  const std::string_view shown(text, static_cast<std::size_t>(length));
  out += "<table:table-cell office:value-type=\"date\" office:date-value=\"";
  out += shown;
  out += "\"><text:p>";
  out += shown;
  out += "</text:p></table:table-cell>";
}

// Appends a moment as a date cell: its value, and the text that names it
// (yyyy-mm-ddThh:mm:ssZ).
void append_date_time_cell(std::string& out, const SheetDateTime& moment) {
  char text[32];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", moment.date.year, moment.date.month,
                    moment.date.day, moment.hour, moment.minute, moment.second);
  const std::string_view value(text, static_cast<std::size_t>(length));
  out += "<table:table-cell office:value-type=\"date\" office:date-value=\"";
  out += value;
  out += "\"><text:p>";
  out += value;
  out += "Z</text:p></table:table-cell>";
}

void append_cell(std::string& out, const OdsCell& cell) {
  if (const auto* date = std::get_if<SheetDate>(&cell)) return append_date_cell(out, *date);
  if (const auto* moment = std::get_if<SheetDateTime>(&cell)) return append_date_time_cell(out, *moment);
  if (std::holds_alternative<SheetEmpty>(cell)) {
    out += "<table:table-cell/>";
    return;
  }
  const double* number = std::get_if<double>(&cell);
  if (const auto* price = std::get_if<SheetPrice>(&cell)) number = &price->value;
  if (number != nullptr) {
    char buffer[32];
    const std::string_view value = number_value(*number, buffer);
    out += "<table:table-cell office:value-type=\"float\" office:value=\"";
    out += value;
    out += "\"><text:p>";
    // The shortest form is the fixed one unless it took an exponent, so most
    // numbers are formatted once.
    if (std::isfinite(*number) && value.find('e') == std::string_view::npos) {
      out += value;
    } else {
      append_number_text(out, *number);
    }
    out += "</text:p></table:table-cell>";
    return;
  }
  const std::string_view text = std::get<std::string_view>(cell);
  if (text.empty()) {
    out += "<table:table-cell office:value-type=\"string\"><text:p/></table:table-cell>";
    return;
  }
  out += "<table:table-cell office:value-type=\"string\"><text:p>";
  append_paragraph_text(out, text);
  out += "</text:p></table:table-cell>";
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The archive's own file, as libzip sees it: a new, empty archive written
// straight to a descriptor that we opened, so libzip makes no file of its own.
struct DescriptorSink {
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t sink_failure(DescriptorSink& sink, int zip_code) {
  zip_error_set(&sink.error, zip_code, errno);
  return -1;
}

zip_int64_t descriptor_sink(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& sink = *static_cast<DescriptorSink*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
          ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT:
      // There is no archive to read yet: libzip starts a new one.
      zip_error_set(&sink.error, ZIP_ER_READ, ENOENT);
      return -1;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink.error, data, length);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      for (zip_uint64_t done = 0; done < length;) {
        const ssize_t written = ::write(sink.fd, bytes + done, length - done);
        if (written < 0 && errno != EINTR) return sink_failure(sink, ZIP_ER_WRITE);
        if (written > 0) done += static_cast<zip_uint64_t>(written);
      }
      return static_cast<zip_int64_t>(length);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      const auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink.error);
      if (seek == nullptr) return -1;
      if (::lseek(sink.fd, static_cast<off_t>(seek->offset), seek->whence) < 0) {
        return sink_failure(sink, ZIP_ER_SEEK);
      }
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t position = ::lseek(sink.fd, 0, SEEK_CUR);
      return position < 0 ? sink_failure(sink, ZIP_ER_TELL) : static_cast<zip_int64_t>(position);
    }
    default:
      zip_error_set(&sink.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// content.xml as the archive takes it: already deflated while the rows were
// written, so that the sheet is neither kept whole nor read back to be
// compressed. libzip copies such data as it stands when told its method,
// sizes and CRC.
struct DeflatedContent {
  FilePtr file;  // the raw deflate stream
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  zip_error_t error{};
};

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& content = *static_cast<DeflatedContent*>(state);
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    case ZIP_SOURCE_OPEN:
      if (std::fseek(content.file.get(), 0, SEEK_SET) != 0) {
        zip_error_set(&content.error, ZIP_ER_SEEK, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t got = std::fread(data, 1, length, content.file.get());
      if (got < length && std::ferror(content.file.get())) {
        zip_error_set(&content.error, ZIP_ER_READ, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &content.error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      stat->size = content.size;
      stat->comp_size = content.compressed_size;
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = content.crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&content.error, data, length);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_FREE:
      zip_error_fini(&content.error);
      delete &content;
      return 0;
    default:
      zip_error_set(&content.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Packs the three parts into a zip archive written to `fd`: "mimetype"
// first and stored, as OpenDocument readers expect to find it at a fixed
// offset. Takes over `content`.
std::expected<void, std::string> write_package(int fd, std::unique_ptr<DeflatedContent> content) {
  DescriptorSink sink{.fd = fd};
  zip_error_init(&sink.error);
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> sink_error(&sink.error, &zip_error_fini);
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t* file = zip_source_function_create(descriptor_sink, &sink, &open_error);
  zip_t* archive =
      file == nullptr ? nullptr : zip_open_from_source(file, ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    if (file != nullptr) zip_source_free(file);
    std::string text = zip_error_strerror(&open_error);
    zip_error_fini(&open_error);
    return std::unexpected(std::move(text));
  }
  zip_error_fini(&open_error);
  const auto fail = [archive]() -> std::unexpected<std::string> {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(std::move(text));
  };
  const auto add = [archive](const char* name, zip_source_t* source) -> zip_int64_t {
    if (source == nullptr) return -1;
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_GUESS);
    if (index < 0) zip_source_free(source);
    return index;
  };

  const zip_int64_t mimetype =
      add("mimetype", zip_source_buffer(archive, k_mimetype.data(), k_mimetype.size(), 0));
  if (mimetype < 0 ||
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(mimetype), ZIP_CM_STORE, 0) != 0) {
    return fail();
  }
  if (add("META-INF/manifest.xml", zip_source_buffer(archive, k_manifest.data(), k_manifest.size(), 0)) < 0) {
    return fail();
  }
  zip_error_init(&content->error);
  zip_source_t* content_source = zip_source_function(archive, deflated_source, content.get());
  if (content_source != nullptr) content.release();  // the source frees it now
  if (add("content.xml", content_source) < 0) return fail();

  if (zip_close(archive) != 0) return fail();
  return {};
}

}  // namespace

#if TARVIK_HAVE_ISAL
// Raw deflate, as a zip entry holds it, by ISA-L's igzip at its level 1:
// on the sheet's long, repetitive XML it is several times as fast as zlib's
// fastest level and packs it smaller.
class Deflater {
 public:
  Deflater() : level_buffer_(ISAL_DEF_LVL1_DEFAULT) {
    isal_deflate_init(&stream_);
    stream_.level = 1;
    stream_.level_buf = level_buffer_.data();
    stream_.level_buf_size = static_cast<std::uint32_t>(level_buffer_.size());
    stream_.gzip_flag = IGZIP_DEFLATE;
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Returns what keeps the compressor from starting, if anything.
  std::optional<std::string> failure() const { return std::nullopt; }

  // Returns the CRC-32 of the bytes after those that gave `crc`.
  static std::uint32_t crc(std::uint32_t crc, std::string_view data) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }

  // Compresses `data`, the last of the stream when `end`, handing every
  // piece of output to `write` (which returns false to stop). Returns false
  // when the compressor fails.
  template <typename Write>
  bool deflate(std::string_view data, bool end, Write&& write) {
    stream_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<std::uint32_t>(data.size());  // the buffer stays far below 4 GiB
    stream_.end_of_stream = end ? 1 : 0;
    stream_.flush = NO_FLUSH;
    std::uint8_t out[k_flush_size];
    do {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      if (isal_deflate(&stream_) != COMP_OK) return false;
      if (!write(out, sizeof out - stream_.avail_out)) return true;
    } while (stream_.avail_out == 0 || (end && stream_.internal_state.state != ZSTATE_END));
    return true;
  }

 private:
  isal_zstream stream_{};
  std::vector<std::uint8_t> level_buffer_;
};
#else
// Raw deflate, as a zip entry holds it, by zlib at its fastest level: the
// sheet's XML is long and repetitive, and that level packs it nearly as well
// as the default one at a fraction of the time.
class Deflater {
 public:
  Deflater() {
    ready_ = deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    // The fastest level still tries four earlier places for each match; in
    // rows of the same few tags the first is as good, which saves a quarter
    // of the time for 3 % more bytes.
    if (ready_) deflateTune(&stream_, 4, 4, 8, 1);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // Returns what keeps the compressor from starting, if anything.
  std::optional<std::string> failure() const {
    if (ready_) return std::nullopt;
    return "cannot start compressing";
  }

  // Returns the CRC-32 of the bytes after those that gave `crc`.
  static std::uint32_t crc(std::uint32_t crc, std::string_view data) {
    return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  }

  // Compresses `data`, the last of the stream when `end`, handing every
  // piece of output to `write` (which returns false to stop). Returns false
  // when the compressor fails.
  template <typename Write>
  bool deflate(std::string_view data, bool end, Write&& write) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());  // the buffer stays far below 4 GiB
    unsigned char out[k_flush_size];
    for (;;) {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      const int status = ::deflate(&stream_, end ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return false;
      if (!write(out, sizeof out - stream_.avail_out)) return true;
      if (end ? status == Z_STREAM_END : stream_.avail_out != 0) return true;
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};
#endif

// The spreadsheet being written: content.xml is deflated a bounded piece
// at a time into an unnamed temporary file, and finish() packs it into the
// file it is given.
struct OdsWriter::State {
  std::unique_ptr<DeflatedContent> content;
  std::string sheet_name;
  std::string buffer;
  Deflater deflater;
  bool started = false;
  int write_error = 0;
  std::optional<std::string> deflate_error = deflater.failure();

  State(FilePtr content_file, std::string_view sheet)
      : content(std::make_unique<DeflatedContent>(DeflatedContent{.file = std::move(content_file)})),
        sheet_name(sheet) {
    buffer.reserve(k_flush_size * 2);
  }

  // Compresses what the buffer holds into the content file; at the end,
  // also what the compressor still keeps.
  void flush(bool end = false) {
    if (!deflate_error && write_error == 0) {
      content->crc = Deflater::crc(content->crc, buffer);
      content->size += buffer.size();
      const bool deflated = deflater.deflate(buffer, end, [&](const void* out, std::size_t produced) {
        if (std::fwrite(out, 1, produced, content->file.get()) != produced) {
          write_error = errno != 0 ? errno : EIO;
          return false;
        }
        content->compressed_size += produced;
        return true;
      });
      if (!deflated) deflate_error = "cannot compress";
    }
    buffer.clear();
  }

  void start(std::size_t column_count) {
    buffer += k_content_start;
    append_attribute(buffer, sheet_name);
    buffer += "\"><table:table-column table:number-columns-repeated=\"";
    buffer += std::to_string(column_count);
    buffer += "\"/>";
    started = true;
  }
};

OdsWriter::OdsWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
OdsWriter::OdsWriter(OdsWriter&&) noexcept = default;
OdsWriter& OdsWriter::operator=(OdsWriter&&) noexcept = default;
OdsWriter::~OdsWriter() = default;

std::expected<OdsWriter, std::string> OdsWriter::create(std::string_view sheet_name,
                                                        const std::filesystem::path& temp_dir) {
  const auto fd = open_unnamed_file(temp_dir);
  if (!fd) return std::unexpected(fd.error());
  FilePtr content(::fdopen(*fd, "w+b"));
  if (!content) {
    const int failure = errno;
    ::close(*fd);
    return std::unexpected("cannot create a temporary file: " + errno_text(failure));
  }
  return OdsWriter(std::make_unique<State>(std::move(content), sheet_name));
}

void OdsWriter::add_row(std::span<const OdsCell> cells) {
  State& s = *state_;
  if (!s.started) s.start(cells.empty() ? 1 : cells.size());
  s.buffer += "<table:table-row>";
  for (const OdsCell& cell : cells) append_cell(s.buffer, cell);
  if (cells.empty()) s.buffer += "<table:table-cell/>";
  s.buffer += "</table:table-row>";
  if (s.buffer.size() >= k_flush_size) s.flush();
}

std::expected<void, std::string> OdsWriter::finish(int fd) {
  State& s = *state_;
  if (!s.started) {
    // A table needs at least one row to be valid.
    s.start(1);
    s.buffer += "<table:table-row><table:table-cell/></table:table-row>";
  }
  s.buffer += k_content_end;
  s.flush(true);
  if (s.deflate_error) return std::unexpected(*s.deflate_error);
  if (s.write_error == 0 && std::fflush(s.content->file.get()) != 0) s.write_error = errno != 0 ? errno : EIO;
  if (s.write_error != 0)
    return std::unexpected("cannot write a temporary file: " + errno_text(s.write_error));
  return write_package(fd, std::move(s.content));
}

}  // namespace tarvik
