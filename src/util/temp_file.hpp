#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace tarvik {

// The file a new version of a target is written to before it takes the
// target's place, so that the target is replaced whole or not at all.
//
// A symbolic link at the target is followed: its file is replaced and the
// link stays. A regular or missing target gets a new file beside it, which
// commit() renames into place; until then a terminating signal (see
// signal_handler.hpp) or the destructor removes it. Its name always fits in
// a directory entry, however long the target's. An existing target of another kind (a FIFO, a
// terminal, /dev/null) is written straight, never renamed over. A name for
// one of this process's descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is written through that descriptor as it stands: at its
// offset, appending if it appends, and never emptied.
class TempFile {
 public:
  // How the writer moves through the file. A seekable file for a target of
  // another kind is an unnamed temporary file that commit() copies into it.
  enum class Access { Sequential, Seekable };

  // Opens the file to write for `target`: a new one (mode 0666 less the
  // umask) or the target itself, as above. The unnamed file of a seekable
  // one for a target of another kind is made in `spill_dir`. Fails with the
  // cause, such as "Permission denied".
  static std::expected<TempFile, std::string> open_for(const std::filesystem::path& target, Access access,
                                                       const std::filesystem::path& spill_dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Returns the descriptor to write to.
  int fd() const { return fd_.get(); }

  // Writes all of `bytes` at the current position; fails with the cause.
  std::expected<void, std::string> write(std::string_view bytes);

  // Puts what was written in place: renames the new file over the target,
  // which keeps the mode and owner of the file it replaces, or finishes the
  // write into a target of another kind. Fails with the cause; a replaced
  // target is then as it was.
  std::expected<void, std::string> commit();

 private:
  TempFile() = default;

  UniqueFd fd_;
  UniqueFd target_fd_;  // a target of another kind, written when committing
  std::filesystem::path temp_path_;
  std::filesystem::path target_path_;
  int slot_ = -1;  // where temp_path_ is kept for the signal handler
};

// Opens a new file in `directory` to write and read back that has no name,
// so that nothing is left behind however the process ends (where the file
// system has no unnamed files, a named one removed at once). Returns its
// descriptor; fails with the cause, such as "cannot create a temporary
// file in /tmp: No space left on device".
std::expected<int, std::string> open_unnamed_file(const std::filesystem::path& directory);

// Checks that a file for `target` can be written, before any work is done:
// creates and removes a file beside a regular or missing target. Fails with
// the cause, such as "No such file or directory".
std::expected<void, std::string> check_writable(const std::filesystem::path& target);

}  // namespace tarvik
