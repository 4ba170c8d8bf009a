/*
 * Opens an export and hands back a reader that pulls bytes from the descriptor on demand, so none
 * of the contents are loaded here. A path that cannot be opened, or is a directory, fails at once;
 * a later read error comes out through the reader's `failure` argument.
 */
#include "main/export_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"

namespace tarvik {
namespace {}  // namespace

std::expected<ExportSource, std::string> open_export(const std::filesystem::path& cwd,
                                                     const std::string& shown) {
  // An absolute `shown` replaces `cwd` in this join.
  const std::filesystem::path path = cwd / shown;
  // Shared by the copies of the reader.
  auto file = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*file) return std::unexpected("Cannot read " + shown + ": " + errno_text(errno));
  struct stat status {};
  if (::fstat(file->get(), &status) != 0)
    return std::unexpected("Cannot read " + shown + ": " + errno_text(errno));
  // A read-only open() accepts a directory, and only read() would refuse it.
  if (S_ISDIR(status.st_mode)) return std::unexpected("Cannot read " + shown + ": " + errno_text(EISDIR));
  return ExportSource{.path = shown, .read = [file](char* buffer, std::size_t size, std::string& failure) {
                        for (;;) {
                          const ssize_t got = ::read(file->get(), buffer, size);
                          if (got >= 0) return static_cast<std::size_t>(got);
                          if (errno == EINTR) continue;
                          failure = errno_text(errno);
                          // Zero also means end of file; `failure`, set only on this path, tells
                          // the two apart.
                          return std::size_t{0};
                        }
                      }};
}

}  // namespace tarvik
