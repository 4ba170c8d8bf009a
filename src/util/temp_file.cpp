#include "util/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace tarvik {

std::string errno_text(int code) { return std::generic_category().message(code); }

std::expected<TempFile, std::string> TempFile::create_beside(const std::filesystem::path& target) {
  const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
  std::string stem = ".";
  stem += target.filename().string();
  stem += '.';
  stem += std::to_string(::getpid());
  stem += '.';
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate = directory / (stem + std::to_string(attempt) + ".tmp");
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return TempFile(std::move(candidate));
    }
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno_text(errno));
  }
}

TempFile::TempFile(std::filesystem::path path) : path_(std::move(path)) {}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

std::expected<void, std::string> TempFile::rename_to(const std::filesystem::path& target) {
  std::error_code ec;
  const std::filesystem::file_status existing = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::is_regular_file(existing)) {
    std::filesystem::permissions(path_, existing.permissions(), ec);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  path_.clear();
  return {};
}

}  // namespace tarvik
