/*
 * Text gathers in a string until a piece would pass the limit, and from then on goes to a file, so
 * the string holds the start and the file the rest. Writing out keeps that order.
 */
#include "util/held_text.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/errno_text.hpp"
#include "util/temp_file.hpp"

namespace tarvik {
namespace {

std::string failure(std::string_view what, int code) { return std::string(what) + ": " + errno_text(code); }

}  // namespace

HeldText::HeldText(std::filesystem::path directory, std::size_t memory_limit)
    : directory_(std::move(directory)), memory_limit_(memory_limit) {}

HeldText::~HeldText() = default;

std::expected<void, std::string> HeldText::open_file() {
  auto opened = open_unnamed_file(directory_);
  if (!opened) return std::unexpected(opened.error());
  fd_.reset(*opened);
  return {};
}

std::expected<void, std::string> HeldText::append(std::string_view text) {
  // A piece is never split: with a limit of 10 and 8 bytes held, 3 more go whole to the file. Once
  // that is open, even a piece that would fit must follow, or it would come out too early.
  if (!fd_ && memory_.size() + text.size() <= memory_limit_) {
    memory_ += text;
    return {};
  }
  if (!fd_) {
    if (auto opened = open_file(); !opened) return opened;
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd_.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(failure("cannot write a temporary file", errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> HeldText::write_to(std::ostream& out) {
  out << memory_;
  memory_ = {};
  if (!fd_) return {};
  // The appends left the offset at the end, where a read finds nothing.
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0)
    return std::unexpected(failure("cannot read a temporary file", errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failure("cannot read a temporary file", errno));
    if (got == 0) break;
    out.write(buffer, got);
  }
  // With the file closed, a later append starts in memory again.
  fd_.reset();
  return {};
}

}  // namespace tarvik
