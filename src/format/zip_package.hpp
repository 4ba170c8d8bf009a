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

  // Deflates `data`, the entry's last bytes when `end`. A failure is kept
  // for write_zip_package().
  void write(std::string_view data, bool end = false);

 private:
  friend std::expected<void, std::string> write_zip_package(int fd, std::span<const ZipPart> parts,
                                                            const char* entry_name, DeflatedEntry entry);
  struct State;
  explicit DeflatedEntry(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Packs `parts`, in order, then `entry` under `entry_name`, into a zip
// archive written to `fd`, a new, empty file that can be written and sought
// in. Fails with the entry's first failure ("cannot compress", "cannot
// write a temporary file: {reason}") or libzip's.
std::expected<void, std::string> write_zip_package(int fd, std::span<const ZipPart> parts,
                                                   const char* entry_name, DeflatedEntry entry);

}  // namespace tarvik
