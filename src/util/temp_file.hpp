#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarvik {

// A file created beside a target and removed again unless it was renamed
// into place, so that the target is replaced whole or not at all.
class TempFile {
 public:
  // Creates an empty, new file in the target's directory; fails with the
  // cause, such as "Permission denied".
  static std::expected<TempFile, std::string> create_beside(const std::filesystem::path& target);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

  // Moves the file over `target`, keeping the mode of a regular file it
  // replaces; afterwards there is nothing to clean up. Fails with the cause.
  std::expected<void, std::string> rename_to(const std::filesystem::path& target);

 private:
  explicit TempFile(std::filesystem::path path);
  std::filesystem::path path_;
};

// Returns the text for an errno value, such as "Permission denied".
std::string errno_text(int code);

}  // namespace tarvik
