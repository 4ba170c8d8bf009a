/*
 * Loads the customers of the organization in use and walks through them with their subscriptions,
 * keeping the error stream readable meanwhile. The list from fetch_customers has lost its removed
 * entries, and their ids have gone to the context's subscription source, from which
 * visit_customers then reads. The visit runs through that source's callback, which hands each
 * customer to the caller's visitor and moves a progress line on. Customers that could not be read
 * are counted, and the functions at the end turn such counts into warnings and into errors of the
 * Incomplete kind.
 */
#include "report/customer_feed.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "api/api_client.hpp"
#include "api/subscription_source.hpp"
#include "report/display.hpp"
#include "report/every_organization.hpp"
#include "report/notices.hpp"
#include "util/blank.hpp"
#include "util/terminal_text.hpp"

namespace tarvik {
namespace {

// "1234" → "1,234".
std::string grouped(std::size_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: in "1234" that is i = 1, as 4 - 1 = 3. The test i > 0 keeps "123" from becoming
    // ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// The line on a terminal that shows how far the per-customer phase has come,
// rewritten in place and cleared before any other line is written.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool shown, std::size_t total, const ApiClient& api)
      : err_(err), shown_(shown), total_(total), api_(api) {}
  // A copy would carry its own drawn_ flag for the same terminal line and clear that line a second
  // time when destroyed.
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { clear(); }

  void show(std::size_t done) {
    if (!shown_) return;
    done_ = done;
    err_ << "\r  Fetching subscriptions: " << grouped(done) << '/' << grouped(total_) << " customers";
    // How many the API takes at once, when its answers decide that.
    if (const auto in_flight = api_.requests_in_flight())
      err_ << " (" << grouped(*in_flight) << " in flight)";
    // The escape erases the rest of the line, since the new text can be shorter than the old one,
    // as when 10 in flight become 9.
    err_ << "\x1b[K" << std::flush;
    drawn_ = true;
  }

  // Writes a whole line, the progress line cleared first and drawn again after.
  void write_line(const std::string& line) {
    // Read before clear(), which resets the flag.
    const bool redraw = drawn_;
    clear();
    err_ << line << std::flush;
    if (redraw) show(done_);
  }

  // Takes the line away, so that report text on the same terminal starts
  // at the left margin.
  void clear() {
    if (!drawn_) return;
    err_ << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  // When false, drawn_ never becomes true, so clear() and the redraw do nothing while write_line
  // still writes its text.
  bool shown_;
  std::size_t total_;
  const ApiClient& api_;
  // The count last shown, kept for the redraw in write_line.
  std::size_t done_ = 0;
  bool drawn_ = false;
};

// Leaves the removed customers out, saying how many there were.
std::vector<CustomerTenant> without_removed(ReportContext& ctx, std::vector<CustomerTenant> customers) {
  std::vector<std::uint64_t> removed_ids;
  const std::size_t removed = std::erase_if(customers, [&](const CustomerTenant& customer) {
    if (customer.entity_status != k_removed_entity) return false;
    removed_ids.push_back(customer.id);
    return true;
  });
  ctx.subscriptions.leave_out_customers(std::move(removed_ids));
  if (removed > 0) ctx.err << "  ⚠ " << removed << " removed customer(s) left out\n" << std::flush;
  return customers;
}

}  // namespace

std::expected<std::vector<CustomerTenant>, std::string> fetch_customers(
    ReportContext& ctx, const OrganizationList* organizations) {
  auto customers = ctx.api.get_customers();
  if (!customers) return customers;
  // An empty answer is doubtful only for an organization named on the command line. A list that
  // becomes empty because all its customers were removed also returns here, without a lookup.
  if (!customers->empty() || !ctx.org_given) return without_removed(ctx, std::move(*customers));
  // Only now is the account's list worth a request: the id may be mistyped.
  const OrganizationList listed = organizations != nullptr ? *organizations : ctx.api.get_organizations();
  if (listed && std::none_of(listed->begin(), listed->end(),
                             [&](const Organization& o) { return o.id == ctx.api.org_id(); })) {
    return std::unexpected(
        "Organization " + std::to_string(ctx.api.org_id()) +
        " is not one this account can use; `tarvik organizations list` shows the ones it can");
  }
  ctx.err << "  ⚠ Organization " << ctx.api.org_id()
          << " has no customers; `tarvik organizations list` shows the ones this account can use\n"
          << std::flush;
  return customers;
}

std::expected<std::size_t, std::string> visit_customers(ReportContext& ctx,
                                                        const std::vector<CustomerTenant>& customers,
                                                        bool fetch, const CustomerVisitor& visit,
                                                        EndDates end_dates) {
  // Without a fetch, the progress line and the notice handler are not set up, and no customer can
  // count as skipped.
  if (!fetch) {
    for (const CustomerTenant& customer : customers) visit(customer, nullptr);
    return 0;
  }
  ProgressLine progress(ctx.err, ctx.err_is_terminal, customers.size(), ctx.api);
  // Notices raised during the fetch go through write_line, so that they do not land in the middle
  // of the progress line.
  Notice before =
      ctx.api.set_notice([&](const ApiNotice& notice) { progress.write_line(notice_line(notice)); });
  progress.show(0);
  std::size_t skipped = 0;
  std::string last_error;
  WithEndDates detailed(ctx.subscriptions, ctx.api, [&](std::size_t count) {
    progress.write_line("  Reading details of " + grouped(count) +
                        " subscription(s) without an end date...\n");
  });
  // `detailed` is built in both cases but read from only when end dates are needed. The cast gives
  // both branches the same base type.
  SubscriptionSource& source =
      end_dates == EndDates::Needed ? static_cast<SubscriptionSource&>(detailed) : ctx.subscriptions;
  auto listed = source.each(customers, [&](std::size_t index, SubscriptionList subscriptions) {
    const CustomerTenant& customer = customers[index];
    // The visitor may print to the same terminal, so the progress line goes before either the
    // warning or the report text is written.
    progress.clear();
    if (!subscriptions) {
      ctx.err << skipped_customer_warning(customer, subscriptions.error()) << std::flush;
      ++skipped;
      last_error = subscriptions.error();
    }
    // The pointer refers to this callback's parameter and is valid only during the call; a visitor
    // that keeps the subscriptions has to copy them.
    visit(customer, &subscriptions);
    progress.show(index + 1);
  });
  // The handler set above refers to the local progress line, so the earlier one must be back
  // before any of the returns below.
  ctx.api.set_notice(std::move(before));
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Only a warning at this point; count_left_out later turns the source's total into an error.
  if (const std::size_t left_out = source.left_out(); left_out > 0) {
    progress.clear();
    ctx.err << "  ⚠ " << left_out
            << " subscription(s) of the organization listing belong to no listed customer\n"
            << std::flush;
  }
  // A report without a single customer is no report, however well written.
  if (skipped > 0 && skipped == customers.size()) {
    return std::unexpected("No customer could be read; the last error: " + last_error);
  }
  return skipped;
}

std::optional<std::string> wrong_organization(ReportContext& ctx, const CustomerTenant& customer) {
  // The order matters: the organization and its id are dereferenced only after both are known to
  // be present.
  if (covers_every_organization(ctx) || !customer.organization || !customer.organization->id ||
      *customer.organization->id == ctx.api.org_id()) {
    return std::nullopt;
  }
  const std::uint64_t other = *customer.organization->id;
  std::string text =
      "Customer " + std::to_string(customer.id) + " belongs to organization " + std::to_string(other);
  // A failed listing or an id it lacks costs only the name in parentheses; the message still gives
  // the id to use.
  if (const auto listed = ctx.api.get_organizations()) {
    const auto found = std::find_if(listed->begin(), listed->end(), [&](const Organization& organization) {
      return organization.id == other;
    });
    if (found != listed->end() && given_text(found->name)) text += " (" + *found->name + ")";
  }
  return text + "; use --org " + std::to_string(other) + " or --org all";
}

std::string skipped_customer_warning(const CustomerTenant& customer, std::string_view error) {
  std::string line = "  ⚠ Skipped customer ";
  line += terminal_safe(customer_name_or(customer, "(no name)"));
  line += " (" + std::to_string(customer.id) + "): ";
  line += one_line_safe(error);
  line += '\n';
  return line;
}

CommandError incomplete_report_error(std::size_t skipped) {
  // count_left_out tests this kind: it appends its own count to such an error and passes other
  // failures on unchanged.
  return {"Incomplete report: " + std::to_string(skipped) + " customer(s) could not be read",
          CommandError::Kind::Incomplete};
}

CommandResult count_left_out(const SubscriptionSource& source, CommandResult result) {
  const std::size_t left_out = source.left_out_in_all();
  if (left_out == 0 || (!result && result.error().kind != CommandError::Kind::Incomplete)) return result;
  const std::string count =
      std::to_string(left_out) + " subscription(s) of the organization listing belong to no listed customer";
  // With 3 subscriptions left out after an error for 2 customers, the text reads "Incomplete
  // report: 2 customer(s) could not be read; 3 subscription(s) of the organization listing belong
  // to no listed customer".
  return std::unexpected(
      CommandError{result ? "Incomplete report: " + count : result.error().text + "; " + count,
                   CommandError::Kind::Incomplete});
}

}  // namespace tarvik
