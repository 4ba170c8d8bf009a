#pragma once

// The parts the spreadsheet packages are made of: raw deflate that can end
// a piece on a byte boundary (so that separately deflated pieces make one
// stream), a zip written straight to a descriptor, and an entry whose data
// was deflated while it was written, between deflated bytes kept in memory.
// For the package writer only (zip_package.cpp); libzip has no streaming
// entry of its own, so these are written here.

#include <unistd.h>
#include <zip.h>
#if TARVIK_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errno_text.hpp"
#include "util/flush_size.hpp"
#include "util/temp_file.hpp"
#include "util/unique_fd.hpp"

namespace tarvik::zip_parts {

// How a piece of input ends: within the stream, on a byte boundary, or the stream.
enum class Flush { None, Sync, End };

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
    return deflate(data, end ? Flush::End : Flush::None, write);
  }

  // The same, and with Flush::Sync the output so far ends on a byte
  // boundary without ending the stream, so that the stream of another
  // Deflater can follow it.
  template <typename Write>
  bool deflate(std::string_view data, Flush flush, Write&& write) {
    const bool end = flush == Flush::End;
    stream_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<std::uint32_t>(data.size());  // the buffer stays far below 4 GiB
    stream_.end_of_stream = end ? 1 : 0;
    stream_.flush = flush == Flush::Sync ? SYNC_FLUSH : NO_FLUSH;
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
    return deflate(data, end ? Flush::End : Flush::None, write);
  }

  // The same, and with Flush::Sync the output so far ends on a byte
  // boundary without ending the stream, so that the stream of another
  // Deflater can follow it.
  template <typename Write>
  bool deflate(std::string_view data, Flush flush, Write&& write) {
    const bool end = flush == Flush::End;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());  // the buffer stays far below 4 GiB
    unsigned char out[k_flush_size];
    for (;;) {
      stream_.next_out = out;
      stream_.avail_out = sizeof out;
      const int status = ::deflate(&stream_, end                    ? Z_FINISH
                                             : flush == Flush::Sync ? Z_SYNC_FLUSH
                                                                    : Z_NO_FLUSH);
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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Returns an unnamed temporary file in `temp_dir` to deflate an entry
// into, or fails with the cause, such as "cannot create a temporary file in
// /tmp: No space left on device".
inline std::expected<FilePtr, std::string> open_spill_file(const std::filesystem::path& temp_dir) {
  const auto opened = open_unnamed_file(temp_dir);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd fd(*opened);
  FilePtr file(::fdopen(fd.get(), "w+b"));
  if (!file) return std::unexpected("cannot create a temporary file: " + errno_text(errno));
  fd.release();  // the stream closes it now
  return file;
}

// The archive's own file, as libzip sees it: a new, empty archive written
// straight to a descriptor that we opened, so libzip makes no file of its own.
struct DescriptorSink {
  int fd = -1;
  zip_error_t error{};
};

inline zip_int64_t sink_failure(DescriptorSink& sink, int zip_code) {
  zip_error_set(&sink.error, zip_code, errno);
  return -1;
}

inline zip_int64_t descriptor_sink(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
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

// Returns a new, empty archive that libzip writes straight into `sink`'s
// descriptor, or fails with libzip's reason.
inline std::expected<zip_t*, std::string> open_archive(DescriptorSink& sink) {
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
  return archive;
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
  // Deflated bytes before and after those of the file, empty for a stream
  // that is the file's alone, and how far a read has come into them.
  std::string head = {};
  std::string tail = {};
  std::size_t head_read = 0;
  std::size_t tail_read = 0;
  bool file_done = false;
};

// The libzip source of a DeflatedContent. Long because it is one case for
// each command libzip may send a source.
inline zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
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
      content.head_read = 0;
      content.tail_read = 0;
      content.file_done = false;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<char*>(data);
      if (content.head_read < content.head.size()) {
        const std::size_t n = std::min<std::size_t>(length, content.head.size() - content.head_read);
        std::memcpy(out, content.head.data() + content.head_read, n);
        content.head_read += n;
        return static_cast<zip_int64_t>(n);
      }
      if (!content.file_done) {
        const std::size_t got = std::fread(data, 1, length, content.file.get());
        if (got < length && std::ferror(content.file.get())) {
          zip_error_set(&content.error, ZIP_ER_READ, errno);
          return -1;
        }
        if (got > 0 || length == 0) return static_cast<zip_int64_t>(got);
        content.file_done = true;
      }
      const std::size_t n = std::min<std::size_t>(length, content.tail.size() - content.tail_read);
      std::memcpy(out, content.tail.data() + content.tail_read, n);
      content.tail_read += n;
      return static_cast<zip_int64_t>(n);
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

}  // namespace tarvik::zip_parts
