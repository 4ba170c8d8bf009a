#pragma once

#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>

#include "util/temp_file.hpp"

namespace tarvik {

// A stream buffer for the `--out` file. The report is written to a new file
// that is opened only when the first report text arrives and that takes the
// place of the old one only through finish(): a run that fails leaves an
// existing file untouched (see TempFile).
class ReportFileBuffer : public std::streambuf {
 public:
  // `shown` names the file in error texts, as the user typed it.
  ReportFileBuffer(std::filesystem::path path, std::string shown);
  ReportFileBuffer(const ReportFileBuffer&) = delete;
  ReportFileBuffer& operator=(const ReportFileBuffer&) = delete;

  // Puts the report in place; returns the first failure to create or write
  // the file as the text to print, or nothing when all went well. Without
  // it the report is dropped when the buffer goes.
  std::optional<std::string> finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool write(const char* data, size_t size);
  bool write_pending();

  std::filesystem::path path_;
  std::string shown_;
  std::optional<TempFile> file_;
  std::string pending_;
  std::optional<std::string> failure_;
};

}  // namespace tarvik
