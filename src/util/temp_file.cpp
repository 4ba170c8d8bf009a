#include "util/temp_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/errno_text.hpp"
#include "util/signal_handler.hpp"
#include "util/utf8.hpp"

namespace tarvik {
namespace {

// Returns 0 once all of `size` bytes are written, else the errno value.
int write_all(int fd, const char* data, std::size_t size) {
  // write may take only part of the data, so the loop goes on with the remainder.
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Returns 0 once the whole of `from` is copied to `to`, else the errno value.
int copy_all(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return errno;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int failure = write_all(to, buffer.data(), static_cast<std::size_t>(got)); failure != 0) {
      return failure;
    }
  }
}

// Returns the name of a temporary file beside `name`: ".{name}.{pid}.{attempt}.tmp",
// with `name` cut short enough that the whole fits in one directory entry.
std::string temporary_name(std::string_view name, int attempt) {
  // Only the name is cut, so the attempts stay distinct. With pid 1234 and attempt 0 the tail
  // ".1234.0.tmp" has 11 bytes, which leaves 255 - 1 - 11 = 243 for the name.
  const std::string tail = "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
  const std::size_t room = NAME_MAX - 1 - tail.size();
  return "." + std::string(utf8_prefix(name, room)) + tail;
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  // A bare "out.txt" has an empty parent path, which statfs would reject.
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

bool on_procfs(const std::filesystem::path& directory) {
  struct statfs info {};
  return ::statfs(directory.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

enum class Kind { Missing, Regular, Other, Descriptor };

struct Resolved {
  std::filesystem::path path;
  Kind kind;
  int descriptor = -1;  // of this process, for a Descriptor
};

// Returns the descriptor of this process that `link` names, when its
// directory is this process's own descriptor table (/proc/self/fd,
// /dev/fd, /proc/thread-self/fd), or -1.
int own_descriptor(const std::filesystem::path& link) {
  const std::string name = link.filename().string();
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  char* real = ::realpath(directory_of(link).c_str(), nullptr);
  if (real == nullptr) return -1;
  const std::string directory(real);
  std::free(real);
  const std::string process = "/proc/" + std::to_string(::getpid());
  const bool own = directory == process + "/fd" ||
                   (directory.starts_with(process + "/task/") && directory.ends_with("/fd"));
  return own ? std::stoi(name) : -1;
}

// Follows symbolic links at `target` to the file they name, and tells what
// is there. Fails with an errno value.
std::expected<Resolved, int> resolve(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return Resolved{path, Kind::Missing};
      return std::unexpected(errno);
    }
    if (S_ISREG(info.st_mode)) return Resolved{path, Kind::Regular};
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISLNK(info.st_mode)) return Resolved{path, Kind::Other};
    const std::filesystem::path directory = directory_of(path);
    // A link under /proc, where /dev/stdout leads, names an open
    // descriptor rather than a file to replace: write into what it opens.
    if (on_procfs(directory)) {
      if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
      if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
      // One of this process's own descriptors is written as it stands:
      // at its offset, appending if it appends, nothing emptied.
      if (const int fd = own_descriptor(path); fd >= 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return std::unexpected(errno);
        if ((flags & O_ACCMODE) == O_RDONLY) return std::unexpected(EBADF);
        return Resolved{path, Kind::Descriptor, fd};
      }
      return Resolved{path, Kind::Other};
    }
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec.value());
    path = link.is_absolute() ? link : directory / link;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::expected<int, std::string> open_unnamed_file(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = (directory / "tarvik-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("cannot create a temporary file in " + directory.string() + ": " +
                           errno_text(errno));
  ::unlink(name.c_str());
  return fd;
}

std::expected<TempFile, std::string> TempFile::open_for(const std::filesystem::path& target, Access access,
                                                        const std::filesystem::path& spill_dir) {
  const auto resolved = resolve(target);
  if (!resolved) return std::unexpected(errno_text(resolved.error()));

  TempFile file;
  if (resolved->kind == Kind::Descriptor) {
    file.fd_.reset(::fcntl(resolved->descriptor, F_DUPFD_CLOEXEC, 0));
    if (!file.fd_) return std::unexpected(errno_text(errno));
  } else if (resolved->kind == Kind::Other) {
    const int fd = ::open(resolved->path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    file.fd_.reset(fd);
    // Reached through another process's /proc entry, a regular file is
    // emptied as on a plain open.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
      return std::unexpected(errno_text(errno));
    }
  }
  if (resolved->kind == Kind::Descriptor || resolved->kind == Kind::Other) {
    if (access == Access::Sequential) return file;
    auto unnamed = open_unnamed_file(spill_dir);
    if (!unnamed) return std::unexpected(unnamed.error());
    file.target_fd_ = std::exchange(file.fd_, UniqueFd(*unnamed));
    return file;
  }

  const std::filesystem::path directory = directory_of(resolved->path);
  const std::string name = resolved->path.filename().string();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate = directory / temporary_name(name, attempt);
    // The file and its entry for the signal handler come and go together.
    const SignalsBlocked held;
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file.fd_.reset(fd);
      file.temp_path_ = std::move(candidate);
      file.slot_ = remove_on_signal(file.temp_path_.c_str());
      if (file.slot_ < 0) return std::unexpected(errno_text(ENAMETOOLONG));
      file.target_path_ = resolved->path;
      return file;
    }
    if (errno != EEXIST || attempt == 100) return std::unexpected(errno_text(errno));
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      target_fd_(std::move(other.target_fd_)),
      temp_path_(std::exchange(other.temp_path_, {})),
      target_path_(std::exchange(other.target_path_, {})),
      slot_(std::exchange(other.slot_, -1)) {}

TempFile::~TempFile() {
  fd_.reset();
  target_fd_.reset();
  if (!temp_path_.empty()) {
    const SignalsBlocked held;
    ::unlink(temp_path_.c_str());
    forget_on_signal(slot_);
  }
}

std::expected<void, std::string> TempFile::write(std::string_view bytes) {
  if (const int failure = write_all(fd_.get(), bytes.data(), bytes.size()); failure != 0) {
    return std::unexpected(errno_text(failure));
  }
  return {};
}

std::expected<void, std::string> TempFile::commit() {
  if (target_fd_) {
    if (const int failure = copy_all(fd_.get(), target_fd_.get()); failure != 0)
      return std::unexpected(errno_text(failure));
  }
  if (!temp_path_.empty()) {
    struct stat replaced {};
    if (::stat(target_path_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
      if (replaced.st_uid != ::geteuid() || replaced.st_gid != ::getegid()) {
        // Only root may give the file away; anyone else keeps it as their own.
        const int given = ::fchown(fd_.get(), replaced.st_uid, replaced.st_gid);
        static_cast<void>(given);
      }
      if (::fchmod(fd_.get(), replaced.st_mode & 07777) != 0) return std::unexpected(errno_text(errno));
    }
    if (::fsync(fd_.get()) != 0) return std::unexpected(errno_text(errno));
  }
  if (const int failure = fd_.close(); failure != 0) return std::unexpected(errno_text(failure));
  if (const int failure = target_fd_.close(); failure != 0) return std::unexpected(errno_text(failure));
  if (!temp_path_.empty()) {
    if (::rename(temp_path_.c_str(), target_path_.c_str()) != 0) return std::unexpected(errno_text(errno));
    const SignalsBlocked held;
    forget_on_signal(slot_);
    temp_path_.clear();
  }
  return {};
}

std::expected<void, std::string> check_writable(const std::filesystem::path& target) {
  const auto resolved = resolve(target);
  if (!resolved) return std::unexpected(errno_text(resolved.error()));
  if (resolved->kind == Kind::Other || resolved->kind == Kind::Descriptor) return {};
  auto probe = TempFile::open_for(resolved->path, TempFile::Access::Sequential, {});
  if (!probe) return std::unexpected(probe.error());
  return {};
}

}  // namespace tarvik
