/*
 * Compresses one large entry into a temporary file as its text arrives, then packs it with smaller
 * entries into a zip archive through libzip. Each write goes through the entry's State, which
 * keeps the running CRC, both sizes and the first failure. Packing closes that stream, wraps it in
 * a separately compressed head and tail, and moves the content out, so an entry can be packed only
 * once. The parts are then registered in order, and the archive is produced when it is closed.
 */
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

using zip_parts::DeflatedContent;
using zip_parts::Deflater;
using zip_parts::FilePtr;
using zip_parts::Flush;

struct DeflatedEntry::State {
  std::unique_ptr<DeflatedContent> content;
  Deflater deflater;
  int write_error = 0;
  // Must stay declared below `deflater`: members are initialized in declaration order, and this
  // one asks the deflater whether its setup failed.
  std::optional<std::string> deflate_error = deflater.failure();

  explicit State(FilePtr file)
      : content(std::make_unique<DeflatedContent>(DeflatedContent{.file = std::move(file)})) {}

  void deflate(std::string_view data, Flush how) {
    // The first failure sticks: later writes do nothing, and the totals no longer matter because
    // closing the entry returns an error.
    if (deflate_error || write_error != 0) return;
    DeflatedContent& out = *content;
    // (zlib's CRC of no bytes at a null pointer is 0, not the CRC so far.)
    if (!data.empty()) out.crc = Deflater::crc(out.crc, data);
    out.size += data.size();
    const bool deflated = deflater.deflate(data, how, [&](const void* bytes, std::size_t produced) {
      if (std::fwrite(bytes, 1, produced, out.file.get()) != produced) {
        // EIO stands in when errno is 0, since a zero `write_error` means that nothing failed.
        write_error = errno != 0 ? errno : EIO;
        return false;
      }
      out.compressed_size += produced;
      return true;
    });
    if (!deflated) deflate_error = "cannot compress";
  }
};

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

// Ends the entry's stream on a byte boundary and puts `head` before it and
// `tail` after it, each deflated on its own, so that the three make one
// deflate stream; its CRC and sizes are those of the whole.
}  // namespace

// What the package writer reaches of an entry.
struct ZipPackageAccess {
  static std::expected<std::unique_ptr<DeflatedContent>, std::string> close(DeflatedEntry& entry,
                                                                            std::string_view head,
                                                                            std::string_view tail);
};

std::expected<std::unique_ptr<DeflatedContent>, std::string> ZipPackageAccess::close(DeflatedEntry& entry,
                                                                                     std::string_view head,
                                                                                     std::string_view tail) {
  DeflatedEntry::State& s = *entry.state_;
  // Pushes out what the deflater still holds and leaves the stream unfinished, so that the tail's
  // blocks can follow it.
  s.deflate({}, Flush::Sync);
  if (s.deflate_error) return std::unexpected(*s.deflate_error);
  // Bytes still in the stdio buffer may fail to reach the disk only now, for example when it is
  // full.
  if (s.write_error == 0 && std::fflush(s.content->file.get()) != 0) s.write_error = errno != 0 ? errno : EIO;
  if (s.write_error != 0)
    return std::unexpected("cannot write a temporary file: " + errno_text(s.write_error));
  // An empty head adds no bytes, but an empty tail is still deflated, because its end marks the
  // last block of the joined stream.
  const auto head_deflated = head.empty() ? std::optional<std::string>("") : deflated(head, Flush::Sync);
  const auto tail_deflated = deflated(tail, Flush::End);
  if (!head_deflated || !tail_deflated) return std::unexpected(std::string("cannot compress"));
  auto content = std::move(s.content);
  const auto body_crc = content->crc;
  const auto body_size = content->size;
  // crc32_combine takes the length of its right-hand piece. With a head of 10 bytes, a body of 100
  // and a tail of 5, the inner call gets 100 and the outer one 5; all are uncompressed lengths.
  content->crc = static_cast<std::uint32_t>(
      crc32_combine(crc32_combine(Deflater::crc(0, head), body_crc, static_cast<z_off_t>(body_size)),
                    Deflater::crc(0, tail), static_cast<z_off_t>(tail.size())));
  content->size = head.size() + body_size + tail.size();
  content->compressed_size += head_deflated->size() + tail_deflated->size();
  content->head = std::move(*head_deflated);
  content->tail = std::move(*tail_deflated);
  return content;
}

DeflatedEntry::DeflatedEntry(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
DeflatedEntry::DeflatedEntry(DeflatedEntry&&) noexcept = default;
DeflatedEntry& DeflatedEntry::operator=(DeflatedEntry&&) noexcept = default;
DeflatedEntry::~DeflatedEntry() = default;

std::expected<DeflatedEntry, std::string> DeflatedEntry::create(const std::filesystem::path& temp_dir) {
  auto file = zip_parts::open_spill_file(temp_dir);
  if (!file) return std::unexpected(file.error());
  return DeflatedEntry(std::make_unique<State>(std::move(*file)));
}

void DeflatedEntry::write(std::string_view data) { state_->deflate(data, Flush::None); }

std::expected<void, std::string> write_zip_package(int fd, std::span<const ZipPart> before,
                                                   StreamedPart streamed, std::span<const ZipPart> after) {
  auto content = ZipPackageAccess::close(streamed.entry, streamed.head, streamed.tail);
  if (!content) return std::unexpected(content.error());

  zip_parts::DescriptorSink sink{.fd = fd};
  zip_error_init(&sink.error);
  const std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> sink_error(&sink.error, &zip_error_fini);
  const auto opened = zip_parts::open_archive(sink);
  if (!opened) return std::unexpected(opened.error());
  zip_t* archive = *opened;
  // A failed write says why in the system's words, whichever entry it was.
  const auto fail = [archive, &sink]() -> std::unexpected<std::string> {
    // Both errors are read before the discard, as the text from zip_strerror belongs to the
    // archive.
    const int system_error = zip_error_code_system(&sink.error);
    std::string text = system_error != 0 ? errno_text(system_error) : zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(std::move(text));
  };
  const auto add = [archive](const char* name, zip_source_t* source) -> zip_int64_t {
    if (source == nullptr) return -1;
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_GUESS);
    // libzip takes over a source only when the add succeeds; until then it has to be freed here.
    if (index < 0) zip_source_free(source);
    return index;
  };
  const auto add_parts = [&](std::span<const ZipPart> parts) {
    for (const ZipPart& part : parts) {
      // The last argument, 0, leaves the bytes with the caller; libzip reads them in zip_close,
      // not here.
      const zip_int64_t index =
          add(part.name, zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0));
      if (index < 0 || (part.stored && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                                                ZIP_CM_STORE, 0) != 0)) {
        return false;
      }
    }
    return true;
  };

  if (!add_parts(before)) return fail();
  zip_error_init(&(*content)->error);
  zip_source_t* source = zip_source_function(archive, zip_parts::deflated_source, content->get());
  // Without a source the unique_ptr keeps the content and frees it on return; with one, keeping it
  // would free it twice.
  if (source != nullptr) content->release();  // the source frees it now
  if (add(streamed.name, source) < 0) return fail();
  if (!add_parts(after)) return fail();
  // A failed close leaves the archive open, so fail() can still discard it; a successful one has
  // already freed it.
  if (zip_close(archive) != 0) return fail();
  return {};
}

}  // namespace tarvik
