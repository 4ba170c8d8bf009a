#include "main/dotenv.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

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
    const bool ok = c == '_' || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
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
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          default: value += next; break;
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

}  // namespace

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    const std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

void apply_dotenv(std::string_view text, Environment& env) {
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
    env.try_emplace(std::string(key), std::move(*value));
  }
}

void load_dotenv(const std::filesystem::path& start, Environment& env) {
  const auto path = find_dotenv(start);
  if (!path) return;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return;
  apply_dotenv(text.str(), env);
}

}  // namespace tarvik
