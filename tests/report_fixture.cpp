/*
 * Runs report commands against a fake server for the tests and reduces each result to one string.
 * A run empties the captured streams, picks a sink (a file when an output path is set, otherwise
 * the string stream), builds the context around that sink and hands the command's result to the
 * sink's finish, whose answer is the one reported. The sample subscriptions give such commands
 * fixed input.
 */
#include "report_fixture.hpp"

#include "main/report_output.hpp"
#include "report/notices.hpp"

namespace tarvik::testing {
namespace {

Subscription numbered(std::uint64_t id) {
  Subscription s;
  s.id = id;
  return s;
}

}  // namespace

std::string outcome(const CommandResult& result) { return result ? "ok" : result.error().text; }

std::vector<Subscription> sample_subscriptions() {
  std::vector<Subscription> list;
  auto s = numbered(101);
  s.name = "Microsoft 365 E3";
  s.quantity = 25;
  s.status = 1;
  s.billing_cycle = 1;
  s.end_date = "2025-03-31T00:00:00Z";
  s.auto_renew_enabled = true;
  s.sales_price = 12.0;
  s.term_duration = "P1Y";
  s.customer_tenant = CustomerTenantReference{7, std::nullopt};
  s.is_trial = false;
  list.push_back(s);

  // Assigning a fresh record drops the fields set for 101; without it the end date and customer of
  // 101 would carry over into 102.
  s = numbered(102);
  // The record has no name of its own, so its text has to come from the product reference.
  s.product = ProductReference{std::nullopt, "CFQ7TTC0LH18", std::nullopt, "Teams Essentials"};
  s.quantity = 1;
  s.status = 2;
  s.billing_cycle = 3;
  s.commitment_end_date = "2025-04-30T10:00:00";
  s.is_trial = true;
  s.sales_price = 3.75;
  list.push_back(s);

  s = numbered(103);
  s.name = "Dynamics 365 Business Central, Essentials";
  s.quantity = 0;
  s.status = 3;
  s.billing_cycle = 4;
  s.end_date = "9999-12-31T00:00:00";
  s.is_trial = true;
  list.push_back(s);

  s = numbered(104);
  s.name = "Ωmega Ünïcode Plän \"Pro\"";
  s.quantity = -2;
  s.status = 32;
  s.billing_cycle = 2;
  // A day-first date next to an ISO commitment date gives this record one date of each form.
  s.end_date = "31.03.2025";
  s.commitment_end_date = "2025-01-01T00:00:00";
  s.customer_tenant = CustomerTenantReference{std::nullopt, "abc"};
  list.push_back(s);

  list.push_back(numbered(105));

  s = numbered(106);
  s.name = "Exchange Online (Plan 1)";
  s.quantity = 1234567;
  s.status = 1;
  s.billing_cycle = 7;
  s.end_date = "2025-05-15T08:30:00.1234567+02:00";
  s.is_trial = false;
  list.push_back(s);
  return list;
}

// server_ is declared before api_, so it already exists when its address is read in the
// initializer list.
ReportCommandTest::ReportCommandTest()
    : api_(HttpClient::create().value(), server_.base_url(), "test-token", 1) {
  // As the driver does: the client's notices go to the error stream.
  api_.set_notice([this](const ApiNotice& notice) { err_ << notice_line(notice) << std::flush; });
}

std::string ReportCommandTest::run(OutputFormat format,
                                   const std::function<CommandResult(ReportContext&)>& command) {
  out_.str("");
  err_.str("");
  if (out_path_) {
    // The sink comes before the context because the context carries its text stream, and finish
    // runs after the command has returned.
    ReportOutput file(cwd_ / *out_path_, *out_path_);
    ReportContext ctx = context(format, file);
    return outcome(file.finish(command(ctx)));
  }
  ReportOutput standard_output(out_);
  ReportContext ctx = context(format, standard_output);
  return outcome(standard_output.finish(command(ctx)));
}

ReportContext ReportCommandTest::context(OutputFormat format, ReportSink& sink) {
  // While cwd_ is empty, as by default, temporary files go to the system's directory; otherwise
  // they stay under cwd_.
  return ReportContext{.api = api_,
                       .subscriptions = subscriptions_,
                       .format = format,
                       .out = sink.text(),
                       .err = err_,
                       .now = fixed_clock(now_),
                       .cwd = cwd_,
                       .sink = sink,
                       .temp_dir = cwd_.empty() ? std::filesystem::temp_directory_path() : cwd_,
                       .sheet = sheet_};
}

// Matching by prefix lets a caller leave out the query: "/api/v1/subscriptions/" counts the
// requests of any customer and page.
std::size_t ReportCommandTest::requests_to(std::string_view prefix) const {
  std::size_t count = 0;
  for (const auto& request : server_.requests()) {
    if (request.target.starts_with(prefix)) ++count;
  }
  return count;
}

std::string ReportCommandTest::subscriptions_target(std::uint64_t customer) {
  return "/api/v1/subscriptions/?OrganizationId=1&Page=1&PageSize=100&CustomerTenantId=" +
         std::to_string(customer);
}

}  // namespace tarvik::testing
