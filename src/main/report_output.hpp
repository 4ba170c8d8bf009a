#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "report/report.hpp"
#include "util/temp_file.hpp"

namespace tarvik {

// The destination of the run's report, the one owner of its file. A file
// report is written to a new file, opened only when the report first writes
// (see TempFile), that takes the place of the old one only through
// finish(): a run that fails leaves an existing file untouched.
class ReportOutput final : public ReportSink {
 public:
  // A report to standard output, `out`.
  explicit ReportOutput(std::ostream& out);

  // A report to the file `path`; `shown` names it in texts as the user typed
  // it. With a `wording`, every failure to create or write it reads
  // "{wording}: {shown}: {reason}".
  ReportOutput(std::filesystem::path path, std::string shown, std::string wording = {});

  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;
  ~ReportOutput() override;

  std::ostream& text() override;
  bool is_file() const override;
  const std::string& name() const override;
  std::expected<int, std::string> seekable_file(const std::filesystem::path& spill_dir) override;
  void announce_when_saved(std::ostream& notices) override;

  // Ends the report of a command that returned `result`. A report worth
  // keeping (a success, or an incomplete report) is put in place; a failure
  // to create or write it outranks the result, as the report the user
  // finds would not be the one the run announced. Returns the run's result.
  CommandResult finish(CommandResult result);

 private:
  class FileBuffer;

  std::unique_ptr<FileBuffer> file_;
  std::unique_ptr<std::ostream> file_stream_;
  std::ostream& out_;
  std::string name_;
  std::ostream* saved_notices_ = nullptr;
};

}  // namespace tarvik
