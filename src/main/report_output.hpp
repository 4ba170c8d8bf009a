#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>

namespace tarvik {

// A stream buffer for the `--out` file that creates (or empties) the file only
// when the first report text arrives, so a run that fails before its report
// leaves an existing file untouched.
class ReportFileBuffer : public std::streambuf {
 public:
  // `shown` names the file in error texts, as the user typed it.
  ReportFileBuffer(std::filesystem::path path, std::string shown);
  ~ReportFileBuffer() override;
  ReportFileBuffer(const ReportFileBuffer&) = delete;
  ReportFileBuffer& operator=(const ReportFileBuffer&) = delete;

  // Flushes and closes the file; returns the first failure to open or write
  // it as the text to print, or nothing when all went well.
  std::optional<std::string> finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool write(const char* data, size_t size);

  std::filesystem::path path_;
  std::string shown_;
  std::FILE* file_ = nullptr;
  std::optional<std::string> failure_;
};

}  // namespace tarvik
