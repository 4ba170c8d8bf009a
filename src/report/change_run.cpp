#include "report/change_run.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "api/api_client.hpp"
#include "api/subscription_document.hpp"
#include "format/json_writer.hpp"
#include "report/cancellation.hpp"
#include "report/display.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

constexpr std::chrono::milliseconds k_first_pause{1000};

// What became of one write, as the journal and the result lines say it.
enum class Result {
  Sending,     // on its way: the line written before it goes
  Applied,     // read back with the new values
  Failed,      // refused, or read back unchanged after it gave up
  Unknown,     // it may or may not have been made: it could not be read back
  NotMade,     // not sent: the subscription no longer matched the plan, or could not be read
  NotStarted,  // not sent: the run was interrupted before it
};

std::string_view result_key(Result result) {
  switch (result) {
    case Result::Sending:
      return "sending";
    case Result::Applied:
      return "applied";
    case Result::Failed:
      return "failed";
    case Result::Unknown:
      return "unknown";
    case Result::NotMade:
      return "not made";
    case Result::NotStarted:
      return "not started";
  }
  return "";
}

// One write: the seats now (a PUT of the whole subscription) or the
// next-term instructions (a POST), with the changes of the plan it makes.
struct Write {
  const SubscriptionPlan* plan = nullptr;
  bool seats = false;
  std::vector<const PlannedChange*> changes;
};

std::vector<Write> writes_of(const std::vector<SubscriptionPlan>& plan) {
  std::vector<Write> writes;
  for (const SubscriptionPlan& entry : plan) {
    Write now{&entry, true, {}};
    Write renewal{&entry, false, {}};
    for (const PlannedChange& change : entry.changes)
      (change.field == ChangeField::Seats ? now : renewal).changes.push_back(&change);
    if (!now.changes.empty()) writes.push_back(std::move(now));
    if (!renewal.changes.empty()) writes.push_back(std::move(renewal));
  }
  return writes;
}

// Returns whether every field the write changes reads in `subscription` as
// in `before` (the old values), or else as the plan's new ones.
bool shows_old(const Write& write, const Subscription& subscription, const Subscription& before) {
  return std::ranges::all_of(write.changes, [&](const PlannedChange* change) {
    return field_value(subscription, change->field) == field_value(before, change->field);
  });
}

bool shows_new(const Write& write, const Subscription& subscription) {
  return std::ranges::all_of(write.changes, [&](const PlannedChange* change) {
    return field_value(subscription, change->field) == change->to;
  });
}

// "seats 30, term at renewal P1M": what the fields the write changes read now.
std::string values_now(const Write& write, const Subscription& subscription) {
  std::string text;
  for (const PlannedChange* change : write.changes) {
    if (!text.empty()) text += ", ";
    text += std::string(field_label(change->field)) + " " + field_value(subscription, change->field);
  }
  return text;
}

std::string utc_now(const Clock& now) {
  const auto moment = now();
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  return utc_timestamp(DateTime{std::chrono::year_month_day{day}, moment - day});
}

// Makes the writes of a plan, in order, and keeps their journal.
class WriteRun {
 public:
  WriteRun(ReportContext& ctx, Journal& journal) : ctx_(ctx), journal_(journal) {}

  // Makes one write; fails only when the journal cannot be written, which
  // stops the run.
  std::expected<void, std::string> make(const Write& write);
  // Records a write that is not started.
  std::expected<void, std::string> skip(const Write& write);

  std::size_t applied() const { return applied_; }

 private:
  // What the write's old values are: the plan's reading, or the reading
  // after an earlier write of the same subscription was made (the seats
  // now also set the seats it renews with when nothing else is scheduled).
  const Subscription& before(const Write& write) const {
    const auto found = verified_.find(write.plan->read.subscription.id);
    return found == verified_.end() ? write.plan->read.subscription : found->second;
  }

  std::expected<void, std::string> record(const Write& write, Result result, const std::string& reason = {});
  std::expected<void, std::string> finish(const Write& write, Result result, const std::string& reason = {});
  std::expected<Result, std::string> attempt(const Write& write, const DetailedSubscription& fresh,
                                             std::string& reason);

  ReportContext& ctx_;
  Journal& journal_;
  std::size_t applied_ = 0;
  std::map<std::uint64_t, Subscription> verified_;  // read back after a write was made
};

std::expected<void, std::string> WriteRun::record(const Write& write, Result result,
                                                  const std::string& reason) {
  for (const PlannedChange* change : write.changes) {
    std::string line = "{\"time\":";
    append_json_string(line, utc_now(ctx_.now));
    line += ",\"organization\":";
    append_json_number(line, std::uint64_t{ctx_.api.org_id()});
    line += ",\"customer\":";
    append_json_number(line, std::uint64_t{write.plan->customer_id});
    line += ",\"subscription\":";
    append_json_number(line, std::uint64_t{write.plan->read.subscription.id});
    line += ",\"field\":";
    append_json_string(line, field_key(change->field));
    line += ",\"from\":";
    append_json_string(line, change->from);
    line += ",\"to\":";
    append_json_string(line, change->to);
    line += ",\"result\":";
    append_json_string(line, result_key(result));
    if (!reason.empty()) {
      line += ",\"reason\":";
      append_json_string(line, reason);
    }
    line += '}';
    if (auto appended = journal_.append(line); !appended) return appended;
  }
  return {};
}

// Journals the outcome and writes a result line for each change.
std::expected<void, std::string> WriteRun::finish(const Write& write, Result result,
                                                  const std::string& reason) {
  auto recorded = record(write, result, reason);
  const Subscription& subscription = write.plan->read.subscription;
  for (const PlannedChange* change : write.changes) {
    ctx_.err << (result == Result::Applied ? "  ✅ " : "  ❌ ") << subscription.id << ' '
             << terminal_safe(product_name(subscription)) << ": " << field_label(change->field) << ' '
             << terminal_safe(change->from) << " → " << terminal_safe(change->to);
    if (result != Result::Applied) ctx_.err << ": " << one_line_safe(reason);
    ctx_.err << '\n';
  }
  ctx_.err << std::flush;
  if (result == Result::Applied) applied_ += write.changes.size();
  return recorded;
}

std::expected<void, std::string> WriteRun::skip(const Write& write) {
  return finish(write, Result::NotStarted, "not started: the run was interrupted");
}

std::expected<void, std::string> WriteRun::make(const Write& write) {
  const Subscription& planned = write.plan->read.subscription;
  const std::uint64_t id = planned.id;
  auto fresh = ctx_.api.get_subscription(id);
  if (!fresh) return finish(write, Result::NotMade, "not made: it could not be read again: " + fresh.error());
  if (!shows_old(write, fresh->subscription, before(write))) {
    return finish(write, Result::NotMade,
                  "not made: it changed since the plan (now " + values_now(write, fresh->subscription) + ")");
  }
  if (write.seats) {
    const std::int64_t to = *write.plan->request.seats;
    if (fresh->subscription.status != planned.status)
      return finish(write, Result::NotMade, "not made: its status changed since the plan");
    if (fresh->subscription.quantity && to < *fresh->subscription.quantity) {
      if (auto refusal = reduction_refusal(fresh->subscription, to, ctx_.now()))
        return finish(write, Result::NotMade, "not made: " + *refusal);
    }
  }
  std::string reason;
  auto result = attempt(write, *fresh, reason);
  if (!result) return std::unexpected(std::move(result.error()));
  return finish(write, *result, reason);
}

// Sends the write, again only while a read shows it was not made, and
// returns how it ended; fails when the journal cannot be written.
std::expected<Result, std::string> WriteRun::attempt(const Write& write, const DetailedSubscription& fresh,
                                                     std::string& reason) {
  const std::uint64_t id = write.plan->read.subscription.id;
  const ChangeRequest& request = write.plan->request;
  std::string body;
  if (write.seats) {
    auto changed = with_quantity(fresh.body, *request.seats);
    if (!changed) {
      reason = "not made: " + changed.error();
      return Result::NotMade;
    }
    body = std::move(*changed);
  } else {
    const auto asks = [&](ChangeField field) {
      return std::ranges::any_of(write.changes,
                                 [&](const PlannedChange* change) { return change->field == field; });
    };
    body = next_term_body(asks(ChangeField::RenewSeats) ? request.renew_seats : std::nullopt,
                          asks(ChangeField::RenewTerm) ? request.renew_term : std::nullopt,
                          asks(ChangeField::RenewBilling) ? request.renew_billing : std::nullopt);
  }
  for (unsigned resent = 0;; ++resent) {
    if (auto recorded = record(write, Result::Sending); !recorded) return std::unexpected(recorded.error());
    const WriteAnswer answer =
        write.seats ? ctx_.api.update_subscription(id, body) : ctx_.api.schedule_next_term(id, body);
    if (!answer.sent) {
      reason = answer.error;
      return Result::Failed;
    }
    const bool answered_2xx = answer.status && *answer.status >= 200 && *answer.status < 300;
    if (answer.refusal) {
      reason = *answer.refusal;
      return Result::Failed;
    }
    if (answer.status && *answer.status >= 300 && *answer.status < 500) {
      reason = answer.error;
      return Result::Failed;
    }
    // Taken, or perhaps made: what the subscription shows decides.
    auto back = ctx_.api.get_subscription(id);
    if (!back) {
      reason = (answered_2xx ? std::string("the API took it") : answer.error) +
               ", but it could not be read back (" + back.error() + "); check it before trying again";
      return Result::Unknown;
    }
    if (shows_new(write, back->subscription)) {
      verified_[id] = back->subscription;
      return Result::Applied;
    }
    if (answered_2xx) {
      reason = "the API took it, but it still shows " + values_now(write, back->subscription);
      return Result::Failed;
    }
    if (!shows_old(write, back->subscription, before(write))) {
      reason = answer.error + "; it now shows " + values_now(write, back->subscription);
      return Result::Failed;
    }
    if (resent >= ctx_.acting->retries) {
      reason = answer.error + "; not applied";
      return Result::Failed;
    }
    // Sending it again is a new write, which an interrupted run starts no more.
    if (ctx_.acting->interrupted()) {
      reason = answer.error + "; not applied, and not sent again: the run was interrupted";
      return Result::Failed;
    }
    if (auto recorded = record(write, Result::Failed, answer.error + "; not applied, sent again"); !recorded)
      return std::unexpected(recorded.error());
    ctx_.api.wait(k_first_pause * (1 << std::min(resent, 5u)));
  }
}

}  // namespace

CommandResult act_on(ReportContext& ctx, const std::vector<ChangeRequest>& requests,
                     const ActingOptions& options) {
  auto plan = make_plan(ctx, requests);
  if (!plan) return std::unexpected(plan.error());
  print_plan(ctx, *plan);
  ctx.out << std::flush;
  const std::size_t changes = change_count(*plan);
  if (changes == 0) return Outcome::Done;
  if (options.dry_run) return options.exit_status ? Outcome::Found : Outcome::Done;

  ActingContext& acting = *ctx.acting;
  if (!options.yes) {
    const auto answer = acting.ask("Apply " + std::to_string(changes) + " change(s) to " +
                                   std::to_string(customer_count(*plan)) + " customer(s)? [y/N] ");
    if (!answer) {
      return std::unexpected(CommandError(
          "Not applied: standard input is not a terminal; review the plan and run again with --yes",
          CommandError::Kind::NotApplied));
    }
    if (!*answer) return std::unexpected(CommandError("Not applied", CommandError::Kind::NotApplied));
  }
  auto journal = acting.open_journal(options.journal);
  if (!journal) return std::unexpected(CommandError(journal.error(), CommandError::Kind::NotApplied));

  acting.hold_signals();
  WriteRun run(ctx, **journal);
  bool interrupted = false;
  for (const Write& write : writes_of(*plan)) {
    interrupted = interrupted || acting.interrupted();
    auto done = interrupted ? run.skip(write) : run.make(write);
    if (!done) {
      return std::unexpected(CommandError(done.error() + "; " + std::to_string(run.applied()) + " of " +
                                              std::to_string(changes) + " change(s) applied",
                                          CommandError::Kind::NotApplied));
    }
  }
  const std::string summary = std::to_string(run.applied()) + " of " + std::to_string(changes) +
                              " change(s) applied" +
                              (interrupted ? "; interrupted, the rest not started" : "");
  if (run.applied() == changes) {
    ctx.err << "  " << summary << '\n' << std::flush;
    return Outcome::Done;
  }
  return std::unexpected(CommandError(summary, CommandError::Kind::NotApplied));
}

}  // namespace tarvik
