#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/change_plan.hpp"
#include "report/report.hpp"

namespace tarvik {

// Where the journal of changes goes: one JSON line per write attempted.
class Journal {
 public:
  virtual ~Journal() = default;
  // Appends `line` and a line break and makes them durable; fails with the
  // line to print.
  virtual std::expected<void, std::string> append(const std::string& line) = 0;
};

// What a command that changes subscriptions takes from the driver, which
// owns the terminal, the files and the signals.
struct ActingContext {
  // Writes `question` to the error stream and reads the answer on the
  // terminal: whether it was "y" or "yes"; nothing when standard input is
  // not a terminal.
  std::function<std::optional<bool>(const std::string& question)> ask;
  // Opens the journal named by `--journal`, else the default one; fails
  // with the line to print.
  std::function<std::expected<std::unique_ptr<Journal>, std::string>(const std::optional<std::string>& named)>
      open_journal;
  // From now until the run ends, a terminating signal only asks the run
  // to stop before the next write.
  std::function<void()> hold_signals;
  // Returns whether a terminating signal came since hold_signals().
  std::function<bool()> interrupted;
  // Times a write whose outcome was unknown may go again once it reads
  // back unchanged (--retries).
  unsigned retries = 0;
};

// How a command that changes subscriptions goes.
struct ActingOptions {
  bool dry_run = false;                // show the plan, change nothing
  bool yes = false;                    // make the changes without asking
  bool exit_status = false;            // with dry_run, end with Outcome::Found when the plan is not empty
  std::optional<std::string> journal;  // --journal
};

// Reads what the requests would change and writes the plan (see make_plan);
// then, unless `dry_run`, with consent (`yes`, or "y" on the terminal) and
// a journal that opens, makes the changes one write at a time: each
// subscription is read right before its write (a change that no longer
// matches the plan is not made) and after it, and a write counts only once
// the subscription shows the new value. A write that got no answer or a
// 5xx is read back and sent again only while it still shows the old value,
// at most `retries` times (the acting context's); one refused (IsSuccessful false, 4xx) is not
// repeated. Every attempt goes to the journal; after a terminating signal
// the write on its way is finished and verified and the rest are not
// started. Writes a line per change and "{n} of {m} change(s) applied" to
// the error stream. Fails with that line (Kind::NotApplied) when any change
// was not made, or before any write with the line that says why.
CommandResult act_on(ReportContext& ctx, const std::vector<ChangeRequest>& requests,
                     const ActingOptions& options);

}  // namespace tarvik
