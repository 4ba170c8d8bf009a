#include "main/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "util/unique_fd.hpp"

// No Debian package offers a `.env` reader for C++, and the format is small:
//   KEY=VALUE            # a comment after blanks is dropped from unquoted values
//   export KEY=VALUE
//   KEY='single quoted: taken literally'
//   KEY="double quoted: \n \t \" \\ escapes"

namespace tarvik {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool valid_key(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  for (char c : key) {
    const bool ok =
        c == '_' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Reads the value that starts at `text`; nothing when it is malformed (an
// unterminated quote, or text after a closing quote).
std::optional<std::string> read_value(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::string();
  const char quote = text.front();
  if (quote == '\'' || quote == '"') {
    std::string value;
    size_t i = 1;
    for (; i < text.size() && text[i] != quote; ++i) {
      if (quote == '"' && text[i] == '\\' && i + 1 < text.size()) {
        const char next = text[++i];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += next;
            break;
        }
        continue;
      }
      value += text[i];
    }
    if (i >= text.size()) return std::nullopt;
    const std::string_view rest = trim(text.substr(i + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return value;
  }
  size_t end = text.size();
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && is_blank(text[i - 1])) {
      end = i;
      break;
    }
  }
  if (text.front() == '#') end = 0;
  return std::string(trim(text.substr(0, end)));
}

constexpr std::size_t k_size_limit = 1024 * 1024;

// Returns the text of the `.env` at `path`, or nothing when there is none
// to use there. What decides is the opened file itself, so it cannot be
// swapped between the check and the read.
std::optional<std::string> read_dotenv(const std::filesystem::path& path, uid_t user,
                                       std::ostream& warnings) {
  // Non-blocking, so that a FIFO in its place does not hang the run.
  const UniqueFd file{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  const auto ignore = [&](std::string_view reason) {
    warnings << "  ⚠ Ignored " << path.string() << ": " << reason << "\n" << std::flush;
    return std::nullopt;
  };
  if (info.st_uid != user && info.st_uid != 0) return ignore("owned by another user");
  if ((info.st_mode & S_IWOTH) != 0) return ignore("writable by every user");
  if (static_cast<std::uintmax_t>(info.st_size) > k_size_limit) return ignore("larger than 1 MiB");

  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
    // The file may have grown since it was measured.
    if (text.size() > k_size_limit) return ignore("larger than 1 MiB");
  }
}

}  // namespace

std::vector<std::string> apply_dotenv(std::string_view text, Environment& env) {
  std::vector<std::string> added;
  // Editors on Windows start a UTF-8 file with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim(line.substr(6));
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    if (!valid_key(key)) continue;
    auto value = read_value(line.substr(equals + 1));
    if (!value) continue;
    if (env.try_emplace(std::string(key), std::move(*value)).second) added.emplace_back(key);
  }
  return added;
}

std::vector<std::string> load_dotenv(const std::filesystem::path& start, Environment& env, uid_t user,
                                     std::ostream& warnings) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return {};
  while (true) {
    if (const auto text = read_dotenv(dir / ".env", user, warnings)) return apply_dotenv(*text, env);
    if (!dir.has_parent_path() || dir.parent_path() == dir) return {};
    dir = dir.parent_path();
  }
}

}  // namespace tarvik
