#include "report_fixture.hpp"

namespace tarvik::testing {

std::string outcome(const CommandResult& result) { return result ? "ok" : result.error(); }

ReportCommandTest::ReportCommandTest()
    : api_(HttpClient::create().value(), server_.base_url(), "test-token", 1) {}

std::string ReportCommandTest::run(OutputFormat format,
                                   const std::function<CommandResult(ReportContext&)>& command) {
  out_.str("");
  err_.str("");
  ReportContext ctx = context(format, out_);
  return outcome(command(ctx));
}

ReportContext ReportCommandTest::context(OutputFormat format, std::ostream& out) {
  return ReportContext{api_, format, out, err_, fixed_clock(now_), cwd_, out_path_};
}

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
