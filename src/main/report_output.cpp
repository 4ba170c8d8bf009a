/*
 * Carries a report either straight to a given stream or through FileBuffer into a TempFile. Text
 * for a file gathers in memory and goes out in pieces, while seekable_file() gives out the file's
 * descriptor for direct use. The first failure to write text sticks in the buffer and refuses all
 * later text. finish() must come last: it flushes, commits the file if the result is worth
 * keeping, and decides which error the run returns.
 */
#include "main/report_output.hpp"

#include <new>
#include <streambuf>
#include <utility>

namespace tarvik {
namespace {

// Pending text goes out once it reaches this size: 10 bytes added to 65,530 make 65,540, and all
// of them are written. A single large piece may exceed it.
constexpr size_t k_pending_limit = 64 * 1024;

}  // namespace

// The stream buffer of a report file: text goes out in pieces of a bounded
// size, and the first failure is kept as the line to print.
class ReportOutput::FileBuffer : public std::streambuf {
 public:
  FileBuffer(std::filesystem::path path, std::string shown, std::string wording)
      : path_(std::move(path)), shown_(std::move(shown)), wording_(std::move(wording)) {}

  // The cause goes back to the caller bare and is not kept in `failure_`, so commit() does not
  // repeat it.
  std::expected<int, std::string> seekable(const std::filesystem::path& spill_dir) {
    if (auto opened = open(TempFile::Access::Seekable, spill_dir); !opened)
      return std::unexpected(opened.error());
    return file_->fd();
  }

  // Puts the report in place; returns the first failure, or nothing.
  std::optional<std::string> commit() {
    // Without a file there is nothing to put in place, and an existing one stays as it is.
    if (!write_pending() || !file_) return failure_;
    if (auto committed = file_->commit(); !committed) failure_ = failure("Cannot write", committed.error());
    file_.reset();
    return failure_;
  }

 protected:
  // No put area is ever set, so each single character arrives here. An eof argument carries no
  // character; it is answered with a value other than eof, which means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return write(&ch, 1) ? c : traits_type::eof();
  }

  // All or nothing: a return of 0 makes the stream set its bad state.
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return write(data, static_cast<size_t>(size)) ? size : 0;
  }

  int sync() override { return write_pending() ? 0 : -1; }

 private:
  // With no wording this gives "Cannot write a.csv: {reason}"; with the wording "Export failed" it
  // gives "Export failed: a.csv: {reason}", and the verb is dropped.
  std::string failure(std::string_view verb, const std::string& reason) const {
    return (wording_.empty() ? std::string(verb) : wording_ + ":") + " " + shown_ + ": " + reason;
  }

  // Opens the file at the first need; fails with the cause.
  std::expected<void, std::string> open(TempFile::Access access,
                                        const std::filesystem::path& spill_dir = {}) {
    // The first call settles the access; later ones keep the file that is already open.
    if (file_) return {};
    auto opened = TempFile::open_for(path_, access, spill_dir);
    if (!opened) return std::unexpected(opened.error());
    file_.emplace(std::move(*opened));
    return {};
  }

  bool write(const char* data, size_t size) {
    if (failure_) return false;
    try {
      if (auto opened = open(TempFile::Access::Sequential); !opened) {
        failure_ = failure("Cannot create", opened.error());
        return false;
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

  bool write_pending() {
    if (failure_) return false;
    if (!file_ || pending_.empty()) return true;
    if (auto written = file_->write(pending_); !written) {
      failure_ = failure("Cannot write", written.error());
      return false;
    }
    pending_.clear();
    return true;
  }

  std::filesystem::path path_;
  std::string shown_;
  std::string wording_;
  // Empty until the first open() and again after commit().
  std::optional<TempFile> file_;
  std::string pending_;
  // Never cleared once set.
  std::optional<std::string> failure_;
};

ReportOutput::ReportOutput(std::ostream& out) : out_(out) {}

// Members are initialized in the order the header declares them: the stream needs `file_`, and
// `out_` needs the stream. `shown` is copied for the buffer because `name_` takes the original
// last.
ReportOutput::ReportOutput(std::filesystem::path path, std::string shown, std::string wording)
    : file_(std::make_unique<FileBuffer>(std::move(path), shown, std::move(wording))),
      file_stream_(std::make_unique<std::ostream>(file_.get())),
      out_(*file_stream_),
      name_(std::move(shown)) {}

// Defined here because the unique_ptr needs the complete FileBuffer to delete it.
ReportOutput::~ReportOutput() = default;

std::ostream& ReportOutput::text() { return out_; }

bool ReportOutput::is_file() const { return file_ != nullptr; }

const std::string& ReportOutput::name() const { return name_; }

std::expected<int, std::string> ReportOutput::seekable_file(const std::filesystem::path& spill_dir) {
  if (!file_) return std::unexpected("standard output cannot hold a spreadsheet");
  return file_->seekable(spill_dir);
}

// Only the address is kept, so `notices` must live until finish().
void ReportOutput::announce_when_saved(std::ostream& notices) { saved_notices_ = &notices; }

CommandResult ReportOutput::finish(CommandResult result) {
  // Pushes the last pending text into the file before the commit; for standard output it brings a
  // late write error into the stream's state, which is tested below.
  out_.flush();
  const bool keep = result || result.error().kind == CommandError::Kind::Incomplete ||
                    result.error().kind == CommandError::Kind::NotApplied;
  std::optional<std::string> failure;
  if (file_) {
    if (keep) failure = file_->commit();
    if (keep && !failure && saved_notices_ != nullptr)
      *saved_notices_ << "  ✅ Saved: " << name_ << "\n" << std::flush;
  } else if (!out_) {
    failure = "Cannot write the report to standard output";
  }
  // When the command failed with another kind of error, that error is returned even if standard
  // output failed too.
  if (failure && keep) return std::unexpected(CommandError(std::move(*failure)));
  return result;
}

}  // namespace tarvik
