#include "format/zip_package.hpp"

#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "format/zip_parts.hpp"
#include "util/errno_text.hpp"
#include "util/flush_size.hpp"
#include "util/temp_file.hpp"

namespace tarvik {
namespace {

using zip_parts::DeflatedContent;
using zip_parts::Deflater;
using zip_parts::FilePtr;

// Packs the parts, then the deflated entry, into a zip archive written to
// `fd`. Takes over `content`.
std::expected<void, std::string> pack(int fd, std::span<const ZipPart> parts, const char* entry_name,
                                      std::unique_ptr<DeflatedContent> content) {
  zip_parts::DescriptorSink sink{.fd = fd};
  zip_error_init(&sink.error);
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> sink_error(&sink.error, &zip_error_fini);
  const auto opened = zip_parts::open_archive(sink);
  if (!opened) return std::unexpected(opened.error());
  zip_t* archive = *opened;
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

  for (const ZipPart& part : parts) {
    const zip_int64_t index =
        add(part.name, zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0));
    if (index < 0 || (part.stored && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                              ZIP_CM_STORE, 0) != 0)) {
      return fail();
    }
  }
  zip_error_init(&content->error);
  zip_source_t* content_source = zip_source_function(archive, zip_parts::deflated_source, content.get());
  if (content_source != nullptr) content.release();  // the source frees it now
  if (add(entry_name, content_source) < 0) return fail();

  if (zip_close(archive) != 0) return fail();
  return {};
}

}  // namespace

struct DeflatedEntry::State {
  std::unique_ptr<DeflatedContent> content;
  Deflater deflater;
  int write_error = 0;
  std::optional<std::string> deflate_error = deflater.failure();

  explicit State(FilePtr file)
      : content(std::make_unique<DeflatedContent>(DeflatedContent{.file = std::move(file)})) {}
};

DeflatedEntry::DeflatedEntry(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeflatedEntry::DeflatedEntry(DeflatedEntry&&) noexcept = default;
DeflatedEntry& DeflatedEntry::operator=(DeflatedEntry&&) noexcept = default;
DeflatedEntry::~DeflatedEntry() = default;

std::expected<DeflatedEntry, std::string> DeflatedEntry::create(const std::filesystem::path& temp_dir) {
  auto file = zip_parts::open_spill_file(temp_dir);
  if (!file) return std::unexpected(file.error());
  return DeflatedEntry(std::make_unique<State>(std::move(*file)));
}

void DeflatedEntry::write(std::string_view data, bool end) {
  State& s = *state_;
  if (s.deflate_error || s.write_error != 0) return;
  DeflatedContent& content = *s.content;
  content.crc = Deflater::crc(content.crc, data);
  content.size += data.size();
  const bool deflated = s.deflater.deflate(data, end, [&](const void* out, std::size_t produced) {
    if (std::fwrite(out, 1, produced, content.file.get()) != produced) {
      s.write_error = errno != 0 ? errno : EIO;
      return false;
    }
    content.compressed_size += produced;
    return true;
  });
  if (!deflated) s.deflate_error = "cannot compress";
}

std::expected<void, std::string> write_zip_package(int fd, std::span<const ZipPart> parts,
                                                   const char* entry_name, DeflatedEntry entry) {
  DeflatedEntry::State& s = *entry.state_;
  if (s.deflate_error) return std::unexpected(*s.deflate_error);
  if (s.write_error == 0 && std::fflush(s.content->file.get()) != 0) s.write_error = errno != 0 ? errno : EIO;
  if (s.write_error != 0)
    return std::unexpected("cannot write a temporary file: " + errno_text(s.write_error));
  return pack(fd, parts, entry_name, std::move(s.content));
}

}  // namespace tarvik
