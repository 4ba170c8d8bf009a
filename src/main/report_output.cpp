#include "main/report_output.hpp"

#include <cerrno>
#include <cstring>

namespace tarvik {

ReportFileBuffer::ReportFileBuffer(std::filesystem::path path, std::string shown)
    : path_(std::move(path)), shown_(std::move(shown)) {}

ReportFileBuffer::~ReportFileBuffer() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ReportFileBuffer::write(const char* data, size_t size) {
  if (failure_) return false;
  if (file_ == nullptr) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      failure_ = "Cannot create " + shown_ + ": " + std::strerror(errno);
      return false;
    }
  }
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    failure_ = "Cannot write " + shown_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ReportFileBuffer::int_type ReportFileBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return write(&ch, 1) ? c : traits_type::eof();
}

std::streamsize ReportFileBuffer::xsputn(const char* data, std::streamsize size) {
  return write(data, static_cast<size_t>(size)) ? size : 0;
}

int ReportFileBuffer::sync() {
  if (failure_) return -1;
  if (file_ != nullptr && std::fflush(file_) != 0) {
    failure_ = "Cannot write " + shown_ + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

std::optional<std::string> ReportFileBuffer::finish() {
  if (file_ != nullptr) {
    const bool flushed = std::fflush(file_) == 0;
    const int saved = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!failure_ && (!flushed || !closed)) {
      failure_ = "Cannot write " + shown_ + ": " + std::strerror(flushed ? errno : saved);
    }
  }
  return failure_;
}

}  // namespace tarvik
