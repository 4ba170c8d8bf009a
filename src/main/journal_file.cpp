/*
 * Chooses the journal's path, creates what is missing and appends entries of one line each.
 * open_journal() passes the open descriptor to a JournalFile, which owns it from then on. Failures
 * come back as finished lines to print, except in make_folders(), whose errno value open_journal()
 * turns into one.
 */
#include "main/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.hpp"
#include "util/unique_fd.hpp"

namespace tarvik {
namespace {

class JournalFile final : public Journal {
 public:
  JournalFile(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // One write of the whole line, so that lines of two runs never mix.
  std::expected<void, std::string> append(const std::string& line) override {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
      // Finishes a short write: if 60 bytes of a 100-byte line go out, the next pass starts at
      // offset 60 with 40 left.
      const ssize_t put = ::write(fd_.get(), text.data() + written, text.size() - written);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return std::unexpected("Cannot write the journal " + shown_ + ": " + errno_text(errno));
      written += static_cast<std::size_t>(put);
    }
    // EINVAL means that the descriptor is of a kind that cannot be synced, such as a pipe, so it
    // does not count as a failure.
    if (::fdatasync(fd_.get()) != 0 && errno != EINVAL)
      return std::unexpected("Cannot write the journal " + shown_ + ": " + errno_text(errno));
    return {};
  }

 private:
  UniqueFd fd_;
  std::string shown_;
};

// Makes `folder` and the missing ones above it, each 0700.
std::expected<void, int> make_folders(const std::filesystem::path& folder) {
  struct stat status {};
  // stat() follows links, so a link to a folder passes. When stat() fails, mkdir() below finds the
  // reason.
  if (::stat(folder.c_str(), &status) == 0)
    return S_ISDIR(status.st_mode) ? std::expected<void, int>() : std::unexpected(ENOTDIR);
  // The root is its own parent, which ends the recursion. For /home/a/.local/state with only
  // /home/a present, the calls climb to /home/a, then make .local and state on the way back.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = make_folders(folder.parent_path()); !parent) return parent;
  }
  // Another run may make the folder between the stat() and this call, so EEXIST is fine.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_journal(const Environment& env) {
  // An empty or relative value is passed over as if the variable were not set.
  if (const auto state = env.find("XDG_STATE_HOME"); state != env.end() && state->second.starts_with('/'))
    return std::filesystem::path(state->second) / "tarvik" / "changes.jsonl";
  if (const auto home = env.find("HOME"); home != env.end() && home->second.starts_with('/'))
    return std::filesystem::path(home->second) / ".local" / "state" / "tarvik" / "changes.jsonl";
  return std::unexpected(std::string(
      "Cannot find a place for the journal: neither XDG_STATE_HOME nor HOME is set; name one with "
      "--journal FILE"));
}

std::expected<std::unique_ptr<Journal>, std::string> open_journal(const Environment& env,
                                                                  const std::filesystem::path& cwd,
                                                                  const std::optional<std::string>& named) {
  std::filesystem::path path;
  std::string shown;
  if (named) {
    path = cwd / *named;
    shown = *named;
  } else {
    auto found = default_journal(env);
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
    shown = path.string();
    if (auto made = make_folders(path.parent_path()); !made)
      return std::unexpected("Cannot open the journal " + shown + ": " + errno_text(made.error()));
  }
  // O_APPEND puts each write at the current end of the file, even when several runs share it.
  // O_NOCTTY keeps a terminal named as the journal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected("Cannot open the journal " + shown + ": " + errno_text(errno));
  return std::make_unique<JournalFile>(fd, std::move(shown));
}

}  // namespace tarvik
