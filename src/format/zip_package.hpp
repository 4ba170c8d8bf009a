#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvik {

// One entry of a zip package given whole: its name and its bytes (both
// outlive the call), deflated by libzip or stored as they stand.
struct ZipPart {
  const char* name;
  std::string_view bytes;
  bool stored = false;
};

// A zip entry deflated a bounded piece at a time as it is written, into an
// unnamed temporary file, so that a large entry is neither kept whole nor
// read back to be compressed: raw deflate by ISA-L's igzip at its level 1
// where the build has it, else by zlib at its fastest level.
class DeflatedEntry {
 public:
  // Starts an entry whose deflated bytes wait in `temp_dir`. Fails with the
  // cause, such as "cannot create a temporary file in /tmp: No space left
  // on device".
  static std::expected<DeflatedEntry, std::string> create(const std::filesystem::path& temp_dir);

  DeflatedEntry(DeflatedEntry&&) noexcept;
  DeflatedEntry& operator=(DeflatedEntry&&) noexcept;
  ~DeflatedEntry();

  // Deflates the next bytes. A failure is kept for write_zip_package().
  void write(std::string_view data);

 private:
  friend struct ZipPackageAccess;
  struct State;
  explicit DeflatedEntry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The entry of a package that was deflated as it was written, between a
// `head` and a `tail` known only at the end (such as a sheet's extent and
// column widths before its rows); both outlive the call.
struct StreamedPart {
  const char* name;
  std::string_view head;
  DeflatedEntry entry;
  std::string_view tail;
};

// Packs `before`, then `streamed`, then `after`, in order, into a zip
// archive written to `fd`, a new, empty file that can be written and sought
// in. The one packing path of every spreadsheet. Fails with the entry's
// first failure ("cannot compress", "cannot write a temporary file:
// {reason}"), the system's reason where a write failed (such as "No space
// left on device"), or libzip's.
std::expected<void, std::string> write_zip_package(int fd, std::span<const ZipPart> before,
                                                   StreamedPart streamed,
                                                   std::span<const ZipPart> after = {});

}  // namespace tarvik
