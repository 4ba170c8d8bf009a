#include "main/report_output.hpp"

#include <new>

namespace tarvik {
namespace {

constexpr size_t k_pending_limit = 64 * 1024;

}  // namespace

ReportFileBuffer::ReportFileBuffer(std::filesystem::path path, std::string shown)
    : path_(std::move(path)), shown_(std::move(shown)) {}

bool ReportFileBuffer::write(const char* data, size_t size) {
  if (failure_) return false;
  try {
    if (!file_) {
      auto opened = TempFile::open_for(path_, TempFile::Access::Sequential);
      if (!opened) {
        failure_ = "Cannot create " + shown_ + ": " + opened.error();
        return false;
      }
      file_.emplace(std::move(*opened));
    }
    pending_.append(data, size);
  } catch (const std::bad_alloc&) {
    // The stream would swallow the exception and leave a cut report to be
    // put in place; refuse the report instead.
    failure_ = "Out of memory";
    return false;
  }
  return pending_.size() < k_pending_limit || write_pending();
}

bool ReportFileBuffer::write_pending() {
  if (failure_) return false;
  if (!file_ || pending_.empty()) return true;
  if (auto written = file_->write(pending_); !written) {
    failure_ = "Cannot write " + shown_ + ": " + written.error();
    return false;
  }
  pending_.clear();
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

int ReportFileBuffer::sync() { return write_pending() ? 0 : -1; }

std::optional<std::string> ReportFileBuffer::finish() {
  if (!write_pending() || !file_) return failure_;
  if (auto committed = file_->commit(); !committed)
    failure_ = "Cannot write " + shown_ + ": " + committed.error();
  file_.reset();
  return failure_;
}

}  // namespace tarvik
