#include "main/driver.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <new>
#include <optional>
#include <variant>

#include "api/api_client.hpp"
#include "api/sign_in.hpp"
#include "api/subscription_source.hpp"
#include "cli/cli.hpp"
#include "main/console.hpp"
#include "main/dotenv.hpp"
#include "main/export_files.hpp"
#include "main/journal_file.hpp"
#include "main/report_output.hpp"
#include "report/change_run.hpp"
#include "report/customer_feed.hpp"
#include "report/notices.hpp"
#include "util/errno_text.hpp"
#include "util/signal_handler.hpp"
#include "util/temp_file.hpp"
#include "util/terminal_text.hpp"
#include "util/unique_fd.hpp"

namespace tarvik {
namespace {

void print_banner(std::ostream& err) {
  std::string rule;
  for (int i = 0; i < 46; ++i) rule += "─";
  err << "\n"
      << rule << "\n"
      << "  tarvik v" << build::version << " — MS CSP Management CLI\n"
      << "  by " << build::maker << "\n"
      << "  " << build::homepage << "\n"
      << rule << "\n"
      << "\n"
      << std::flush;
}

// The error stream of a quiet run: a line goes on to `target` only when it
// warns ("⚠") or tells of a failure ("❌"); banner, progress and tips stay
// away, so that a mail from cron holds only what matters.
class WarningsOnly : public std::streambuf {
 public:
  explicit WarningsOnly(std::ostream& target) : target_(target) {}
  ~WarningsOnly() override { pass_on(); }
  WarningsOnly(const WarningsOnly&) = delete;
  WarningsOnly& operator=(const WarningsOnly&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_ += traits_type::to_char_type(c);
    if (line_.back() == '\n') pass_on();
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    for (std::streamsize i = 0; i < size; ++i) overflow(traits_type::to_int_type(data[i]));
    return size;
  }

  int sync() override {
    target_.flush();
    return target_ ? 0 : -1;
  }

 private:
  void pass_on() {
    if (line_.find("⚠") != std::string::npos || line_.find("❌") != std::string::npos) target_ << line_;
    line_.clear();
  }

  std::ostream& target_;
  std::string line_;
};

// Where text waiting for standard output may spill: $TMPDIR, else /tmp.
std::filesystem::path temp_directory(const Environment& env) {
  const auto tmpdir = env.find("TMPDIR");
  return tmpdir != env.end() && !tmpdir->second.empty() ? tmpdir->second : "/tmp";
}

// The descriptors a run may hold at once: the standard streams, the report
// file and its temporary, libcurl's wake-up pair and a file being read, and
// for each request in flight its connection and a name resolver's pair.
constexpr rlim_t k_base_descriptors = 8;
constexpr rlim_t k_descriptors_per_job = 3;

// Raises the soft limit on open descriptors to what `jobs` requests in
// flight need, as far as the hard limit allows; fails at once when it does
// not, rather than with connections that cannot be opened later.
std::expected<void, std::string> ensure_descriptors(std::uint64_t jobs, const std::string& jobs_text) {
  const rlim_t need = k_base_descriptors + k_descriptors_per_job * static_cast<rlim_t>(jobs);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need)
    return {};
  const rlim_t most = limit.rlim_max == RLIM_INFINITY ? need : std::min(limit.rlim_max, need);
  limit.rlim_cur = most;
  if (most < need || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected("Too few file descriptors for --jobs " + jobs_text + " (limit " +
                           std::to_string(limit.rlim_max) + ")");
  }
  return {};
}

// The four credentials, from the environment or the prompts.
// Warns about a credential variable that holds a placeholder, which is
// ignored: one of `from_dotenv` was left so in the `.env` file.
void warn_of_placeholder(const RunContext& context, const std::vector<std::string>& from_dotenv,
                         std::string_view variable) {
  const auto found = context.env.find(variable);
  if (found == context.env.end() || !is_placeholder_credential(found->second)) return;
  const bool in_file = std::find(from_dotenv.begin(), from_dotenv.end(), variable) != from_dotenv.end();
  context.err << "  ⚠ " << variable << (in_file ? " in .env" : "")
              << " looks like a placeholder and is ignored\n"
              << std::flush;
}

std::expected<Credentials, std::string> read_credentials(RunContext& context,
                                                         const std::vector<std::string>& from_dotenv) {
  for (const std::string_view variable :
       {"CRAYON_CLIENT_ID", "CRAYON_CLIENT_SECRET", "CRAYON_USERNAME", "CRAYON_PASSWORD"})
    warn_of_placeholder(context, from_dotenv, variable);
  Console console{context.in, context.err, context.terminal_fd};
  Credentials credentials;
  credentials.client_id =
      get_credential(context.env, "CRAYON_CLIENT_ID", "Enter your Client ID: ", false, console);
  credentials.client_secret =
      get_credential(context.env, "CRAYON_CLIENT_SECRET", "Enter your Client Secret: ", true, console);
  credentials.username =
      get_credential(context.env, "CRAYON_USERNAME", "Enter your Username (email): ", false, console);
  credentials.password =
      get_credential(context.env, "CRAYON_PASSWORD", "Enter your Password: ", true, console);
  if (!context.in.good() && !context.in.eof())
    return std::unexpected(std::string("Cannot read from standard input"));
  return credentials;
}

// The run's one HTTP client and the token got with `credentials`: the
// client of the account, which keeps them to renew the sign-in, with the
// run's retries, notices and pace.
std::expected<ApiClient, std::string> sign_in(RunContext& context, const Cli& cli, Credentials credentials,
                                              std::ostream& progress) {
  HttpOptions http = context.http;
  http.max_in_flight = static_cast<std::size_t>(cli.jobs);
  auto client = HttpClient::create(http);
  if (!client) return std::unexpected(client.error());

  const auto signed_in_at = client->options().clock();
  auto token = request_token(*client, context.api_base, credentials);
  if (!token) return std::unexpected(token.error());
  progress << "  ✅ Connected to Cloud-iQ API\n" << std::flush;

  ApiClient account =
      ApiClient::for_account(std::move(*client), context.api_base, std::move(token->access_token));
  account.keep_sign_in(std::move(credentials), token->lifetime, signed_in_at);
  account.set_retry_policy({.retries = static_cast<unsigned>(cli.retries), .now = context.now});
  account.set_listing_limit(context.limits.listing_items);
  account.set_notice([&progress](const ApiNotice& notice) { progress << notice_line(notice) << std::flush; });
  if (cli.auto_jobs) account.adapt_to_the_api();
  return account;
}

// The stages after the parse; any error text comes back for the one error exit.
// `progress` takes the lines that tell how the run goes (all of the error
// stream's but prompts and questions); under --quiet it lets warnings alone through.
CommandResult run_stages(RunContext& context, Cli& cli, ReportSink& sink,
                         const std::vector<std::string>& from_dotenv, std::ostream& progress) {
  const CommandRow& command = *cli.command;
  FileContext files{
      .format = cli.format,
      .out = sink.text(),
      .open = [&cwd = context.cwd](const std::string& shown) { return open_export(cwd, shown); },
      .sink = &sink,
      .sheet = command.sheet,
      .temp_dir = temp_directory(context.env),
      .now = context.now,
      .err = &progress};
  // A command on files alone reads no credentials and sends no request.
  if (command.run_on_files) return command.run_on_files(files, cli.args);
  // One that reads a file first reads it before it asks for anything.
  std::function<CommandResult(ReportContext&)> prepared;
  if (command.prepare) {
    auto ready = command.prepare(files, cli.args);
    if (!ready) return std::unexpected(ready.error());
    prepared = std::move(*ready);
  }
  auto credentials = read_credentials(context, from_dotenv);
  if (!credentials) return std::unexpected(credentials.error());
  auto signed_in = sign_in(context, cli, std::move(*credentials), progress);
  if (!signed_in) return std::unexpected(signed_in.error());
  ApiClient& account = *signed_in;
  // A command on the account alone skips the organization stage and its lines.
  // Under `--org all` the reports go through every organization the
  // account lists, starting with the first.
  std::optional<std::vector<Organization>> organizations;
  if (command.picks_organization && cli.all_organizations) {
    auto listed = choose_every_organization(account);
    if (!listed) return std::unexpected(listed.error());
    progress << listed->lines << std::flush;
    organizations = std::move(listed->organizations);
  }
  std::optional<ApiClient> api;
  if (!command.picks_organization) {
    api.emplace(std::move(account));
  } else if (organizations) {
    api.emplace(std::move(account).for_organization(organizations->front().id));
  } else {
    auto chosen = choose_organization(std::move(account), cli.org);
    if (!chosen) return std::unexpected(chosen.error());
    progress << chosen->lines << std::flush;
    api.emplace(std::move(chosen->api));
  }

  // Held back only once the writes begin, until the run ends.
  std::optional<SignalsDeferred> signals_deferred;
  ActingContext acting{.ask =
                           [&](const std::string& question) {
                             Console console{context.in, context.err, context.terminal_fd};
                             return ask_yes_no(console, question);
                           },
                       .open_journal =
                           [&](const std::optional<std::string>& named) {
                             return open_journal(context.env, context.cwd, named);
                           },
                       .hold_signals = [&] { signals_deferred.emplace(); },
                       .interrupted = [] { return deferred_signal() != 0; },
                       .retries = static_cast<unsigned>(cli.retries)};

  ListingPerCustomer per_customer(*api);
  OrganizationListing organization_wide(*api);
  SubscriptionSource& subscriptions =
      cli.bulk ? static_cast<SubscriptionSource&>(organization_wide) : per_customer;
  ReportContext report{
      .api = *api,
      .subscriptions = subscriptions,
      .format = cli.format,
      .out = sink.text(),
      .err = command.changes_subscriptions ? context.err : progress,
      .now = context.now,
      .cwd = context.cwd,
      .sink = sink,
      .temp_dir = temp_directory(context.env),
      .err_is_terminal = context.err_is_terminal && can_erase_line(context.env) && !cli.quiet,
      .org_given = cli.org.has_value(),
      .sheet = command.sheet,
      .held_in_memory = context.limits.held_in_memory,
      .organizations = organizations ? &*organizations : nullptr,
      .acting = command.changes_subscriptions ? &acting : nullptr};
  return count_left_out(subscriptions, prepared ? prepared(report) : command.run(report, cli.args));
}

std::string_view format_word(OutputFormat format) { return format_spec(format).word; }

// How a spreadsheet format was settled: the usage error that ends the run,
// if any, and the tip for a sheet that wanted a file.
struct Settled {
  std::optional<std::string> refusal;
  std::string tip;
};

// The tip for a command that writes a sheet in `format`, asked for it
// without a file.
std::string spreadsheet_tip(OutputFormat format) {
  return "add --out FILE" + std::string(format_spec(format).ending) + " to write a spreadsheet";
}

// Settles a spreadsheet format against the command's row: a command with a
// sheet writes it to `--out` or to its own default file; without either,
// ODS falls back to the table and XLSX is refused, each with the tip of
// `--out`. A command without a sheet prints its table for ODS to the
// terminal, and refuses a sheet for a file.
Settled settle_spreadsheet(Cli& cli) {
  if (!is_spreadsheet(cli.format)) return {};
  const CommandRow& row = *cli.command;
  const bool to_file = cli.out || !row.spreadsheet.empty();
  if (row.writes_sheet(cli.format) && to_file) return {};
  if (row.writes_sheet(cli.format) || (cli.format == OutputFormat::Ods && !cli.out)) {
    const std::string tip = row.writes_sheet(cli.format) ? spreadsheet_tip(cli.format) : "";
    if (cli.format != OutputFormat::Ods)
      return {"--format " + std::string(format_word(cli.format)) + " needs --out FILE for this command", tip};
    cli.format = OutputFormat::Table;
    return {std::nullopt, tip};
  }
  return {std::string(row.path) + " writes no " + std::string(format_word(cli.format)) +
              " sheet; the commands that do: " + sheet_commands(cli.format),
          ""};
}

// Returns whether `path` names a terminal, which a spreadsheet would only
// garble.
bool is_terminal(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) return false;
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return fd && ::isatty(fd.get()) == 1;
}

// The file the report goes to: `--out`, or a command's spreadsheet, which
// has no form for standard output.
std::optional<std::string> report_file(const Cli& cli) {
  if (cli.out) return cli.out;
  if (is_spreadsheet(cli.format) && !cli.command->spreadsheet.empty())
    return std::string(cli.command->spreadsheet) + std::string(format_spec(cli.format).ending);
  return std::nullopt;
}

int error_exit(std::ostream& err, const std::string& error) {
  err << "❌ " << one_line_safe(error) << "\n" << std::flush;
  return 1;
}

// Ends a run that the parse settled by showing its screen: on standard
// error, on standard output, or in the `--out` file like a report.
int show_screen(RunContext& context, const ParseExit& exit) {
  if (!exit.to_stdout) {
    context.err << exit.text << std::flush;
    return exit.status;
  }
  if (exit.out) {
    context.err << "  📄 Writing output to: " << *exit.out << "\n" << std::flush;
    ReportOutput file(context.cwd / *exit.out, *exit.out);
    file.text() << exit.text;
    const CommandResult written = file.finish(Outcome::Done);
    return written ? exit.status : error_exit(context.err, written.error().text);
  }
  errno = 0;
  context.out << exit.text << std::flush;
  if (context.stdout_closed || !context.out) {
    const int cause = context.stdout_closed ? EBADF : errno != 0 ? errno : EIO;
    return error_exit(context.err, "Cannot write to standard output: " + errno_text(cause));
  }
  return exit.status;
}

}  // namespace

RunContext process_context(int argc, char** argv) {
  RunContext context{
      .args = {argv, argv + argc},
      .env = {},
      .cwd = {},
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .terminal_fd = isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
      .err_is_terminal = isatty(STDERR_FILENO) == 1,
      .out_is_terminal = isatty(STDOUT_FILENO) == 1,
      .now = [] { return std::chrono::system_clock::now(); },
      .http = HttpOptions(),
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos)
      context.env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  std::error_code ec;
  context.cwd = std::filesystem::current_path(ec);
  return context;
}

OutputFormat resolve_format(OutputFormat format, const std::string& out) {
  if (format != OutputFormat::Table) return format;
  return format_of_file(out).value_or(OutputFormat::Table);
}

void keep_freed_memory() {
  // The pages of one customer's listing are allocated and freed together, at
  // the top of the heap; the default 128 KiB threshold hands them back to the
  // system after every customer. Setting it also fixes the size from which
  // blocks are mapped on their own (and unmapped when freed): large bodies
  // come from the heap too.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
}

// Out of memory anywhere ends through the error exit; the unwinding drops an
// unfinished report file and frees what the run held.
int run(RunContext& context) try {
  // The parse prints nothing: it comes first so that --quiet can keep the
  // banner away, and its screens follow the banner and `.env` as before.
  auto parsed = parse_command_line(context.args);
  const Cli* accepted = std::get_if<Cli>(&parsed);
  if (accepted == nullptr || !accepted->quiet) print_banner(context.err);
  const std::vector<std::string> from_dotenv =
      load_dotenv(context.cwd, context.env, context.user_id, context.err);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return show_screen(context, *exit);
  Cli& cli = std::get<Cli>(parsed);
  WarningsOnly warnings_only(context.err);
  std::ostream quiet_stream(&warnings_only);
  std::ostream& progress = cli.quiet ? quiet_stream : context.err;
  if (auto descriptors = ensure_descriptors(cli.jobs, cli.auto_jobs ? "auto" : std::to_string(cli.jobs));
      !descriptors)
    return error_exit(context.err, descriptors.error());

  std::optional<TerminalSafeBuffer> safe_buffer;
  std::optional<std::ostream> safe_stream;
  std::optional<ReportOutput> output;
  if (cli.out) cli.format = resolve_format(cli.format, *cli.out);
  const Settled settled = settle_spreadsheet(cli);
  if (settled.refusal) return show_screen(context, usage_error(cli, *settled.refusal, settled.tip));
  if (cli.command->refuse) {
    if (const auto refused = cli.command->refuse(cli.args, context.now()))
      return show_screen(context, usage_error(cli, *refused));
  }
  if (is_spreadsheet(cli.format) && cli.out && is_terminal(context.cwd / *cli.out)) {
    return show_screen(context, usage_error(cli, "--format " + std::string(format_word(cli.format)) +
                                                     " writes a file, not to the terminal " + *cli.out));
  }
  // A spreadsheet's failures to be written all read so.
  const std::string failure_wording =
      is_spreadsheet(cli.format) ? "Failed to write " + std::string(format_spec(cli.format).name) : "";
  if (cli.out) {
    progress << "  📄 Writing output to: " << *cli.out << "\n" << std::flush;
    // Before any prompt or request, not after the whole report is fetched.
    if (auto writable = check_writable(context.cwd / *cli.out); !writable) {
      return error_exit(context.err, failure_wording.empty()
                                         ? "Cannot create " + *cli.out + ": " + writable.error()
                                         : failure_wording + ": " + *cli.out + ": " + writable.error());
    }
  }
  if (const auto file = report_file(cli)) {
    output.emplace(context.cwd / *file, *file, failure_wording);
  } else if (context.stdout_closed) {
    return error_exit(context.err, "Cannot write the report to standard output");
  } else if (context.out_is_terminal) {
    // On a terminal, CSV and JSON show API text as safely as the tables do.
    safe_buffer.emplace(*context.out.rdbuf());
    safe_stream.emplace(&*safe_buffer);
    output.emplace(*safe_stream);
  } else {
    output.emplace(context.out);
  }

  CommandResult result = output->finish(run_stages(context, cli, *output, from_dotenv, progress));
  if (!result) return error_exit(context.err, result.error().text);
  // After the report, where the table stood in for the sheet.
  if (!settled.tip.empty()) progress << "  tip: " << settled.tip << "\n" << std::flush;
  return *result == Outcome::Found ? 3 : 0;
} catch (const std::bad_alloc&) {
  return error_exit(context.err, "Out of memory");
}

}  // namespace tarvik
