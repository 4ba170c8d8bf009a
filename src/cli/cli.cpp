#include "cli/cli.hpp"

#include <charconv>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"
#include "build_settings.hpp"

// The command line is parsed by hand rather than through a parser library: the
// streams, exit statuses, usage lines and error texts are all part of what
// scripts rely on, and matching every one of them through a library's hooks
// took more glue than the parser itself.

namespace tarvik {
namespace {

enum class ValueKind { Text, Integer, Choice, Flag };

struct ArgSpec {
  std::string_view id = {};          // name in the matches and in guard errors
  std::string_view long_name = {};   // "--format"; empty for a positional
  std::string_view value_name = {};  // "FORMAT"
  std::string_view help = {};
  ValueKind kind = ValueKind::Text;
  std::vector<std::string_view> choices = {};
  std::string_view default_value = {};
  bool required = false;

  bool positional() const { return long_name.empty(); }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
};

constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";

// The declared command tree. Adding a command is adding an entry here and a
// case in `to_command`.
CommandSpec command_tree() {
  const ArgSpec customer_id{.id = "id",
                            .value_name = "ID",
                            .help = "Customer tenant ID",
                            .kind = ValueKind::Integer,
                            .required = true};
  return CommandSpec{
      .name = "tarvik",
      .about = "",
      .args =
          {
              {.id = "mode",
               .long_name = "--mode",
               .value_name = "MODE",
               .help = "Operating mode: t1 (direct customer) or t2 (reseller/partner)",
               .kind = ValueKind::Choice,
               .choices = {"t1", "t2"},
               .default_value = "t2"},
              {.id = "format",
               .long_name = "--format",
               .value_name = "FORMAT",
               .help = "Output format",
               .kind = ValueKind::Choice,
               .choices = {"table", "csv", "json", "ods"},
               .default_value = "table"},
              {.id = "out",
               .long_name = "--out",
               .value_name = "OUT",
               .help = "Write output to file instead of terminal"},
              {.id = "org",
               .long_name = "--org",
               .value_name = "ORG",
               .help = "Organization ID (auto-detected if only one)",
               .kind = ValueKind::Integer},
          },
      .subcommands =
          {
              {.name = "customers",
               .about = "Manage customers",
               .args = {},
               .subcommands =
                   {
                       {.name = "list", .about = "List all customers", .args = {}, .subcommands = {}},
                       {.name = "search",
                        .about = "Search customers by name",
                        .args = {{.id = "query", .value_name = "QUERY", .help = "Search term", .required = true}},
                        .subcommands = {}},
                       {.name = "show", .about = "Show customer details", .args = {customer_id}, .subcommands = {}},
                   }},
              {.name = "subscriptions",
               .about = "Manage subscriptions",
               .args = {},
               .subcommands =
                   {
                       {.name = "list",
                        .about = "List subscriptions for a customer",
                        .args = {{.id = "customer",
                                  .long_name = "--customer",
                                  .value_name = "CUSTOMER",
                                  .help = "Customer tenant ID",
                                  .kind = ValueKind::Integer,
                                  .required = true}},
                        .subcommands = {}},
                       {.name = "expiring",
                        .about = "Show subscriptions expiring within N days (across all customers)",
                        .args = {{.id = "days",
                                  .long_name = "--days",
                                  .value_name = "DAYS",
                                  .help = "Number of days to look ahead",
                                  .kind = ValueKind::Integer,
                                  .default_value = "30"}},
                        .subcommands = {}},
                   }},
              {.name = "tree",
               .about = "Show organization tree",
               .args = {{.id = "depth",
                         .long_name = "--depth",
                         .value_name = "DEPTH",
                         .help = "How deep to go: customers, tenants, or subscriptions",
                         .kind = ValueKind::Choice,
                         .choices = {"customers", "tenants", "subscriptions"},
                         .default_value = "subscriptions"}},
               .subcommands = {}},
              {.name = "export",
               .about = "Export data",
               .args = {},
               .subcommands =
                   {
                       {.name = "licenses",
                        .about = "Export license overview (CSV or ODS)",
                        .args = {{.id = "full",
                                  .long_name = "--full",
                                  .help = "Include all available fields (PartNumber, Term, Price, OrderId, ...)",
                                  .kind = ValueKind::Flag}},
                        .subcommands = {}},
                   }},
          },
  };
}

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// "--format <FORMAT>", "--full" or "<QUERY>", as errors and help show an argument.
std::string display(const ArgSpec& arg) {
  if (arg.positional()) return "<" + std::string(arg.value_name) + ">";
  if (arg.kind == ValueKind::Flag) return std::string(arg.long_name);
  return std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
}

// The path of command names from the program down to one command, which
// gives its usage line.
struct Level {
  const CommandSpec* spec;
  std::string path;  // "tarvik customers show"
};

std::string usage(const Level& level) {
  std::string line = "Usage: " + level.path;
  bool has_optional = false;
  std::string required;
  for (const auto& arg : level.spec->args) {
    if (arg.required) {
      required += ' ';
      required += display(arg);
    } else {
      has_optional = true;
    }
  }
  if (has_optional) line += " [OPTIONS]";
  line += required;
  if (!level.spec->subcommands.empty()) line += " <COMMAND>";
  return line;
}

std::string help_section(std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t left = 0;
  for (const auto& [name, _] : rows) left = std::max(left, code_points(name));
  std::string text = "\n" + std::string(title) + ":\n";
  for (const auto& [name, help] : rows) {
    text += "  " + name + std::string(left - code_points(name) + 2, ' ') + help + "\n";
  }
  return text;
}

std::string help_screen(const Level& level, bool top) {
  const CommandSpec& spec = *level.spec;
  std::string text;
  text += top ? "MS CSP Management CLI — by " + std::string(build::maker) : std::string(spec.about);
  text += "\n\n" + usage(level) + "\n";

  if (!spec.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : spec.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", help_about);
    text += help_section("Commands", rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& arg : spec.args) {
    std::string help(arg.help);
    if (!arg.default_value.empty()) help += " [default: " + std::string(arg.default_value) + "]";
    if (!arg.choices.empty()) help += " [possible values: " + join(arg.choices, ", ") + "]";
    if (arg.positional()) {
      positionals.emplace_back(display(arg), help);
    } else {
      options.emplace_back("    " + display(arg), help);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  if (top) options.emplace_back("-V, --version", "Print version");
  if (!positionals.empty()) text += help_section("Arguments", positionals);
  text += help_section("Options", options);

  if (top) text += "\nHomepage: " + std::string(build::homepage) + "\n";
  return text;
}

ParseExit usage_error(const Level& level, const std::string& message) {
  return ParseExit{.text = "error: " + message + "\n\n" + usage(level) + "\n\nFor more information, try '--help'.\n",
                   .to_stdout = false,
                   .status = 2};
}

// Decimal only: one optional "+", then digits, within 0..2^64-1.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    return std::unexpected(text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected("invalid digit found in string");
  }
  return value;
}

std::optional<std::string> check_value(const ArgSpec& arg, std::string_view value) {
  const std::string shown = "invalid value '" + std::string(value) + "' for '" + display(arg) + "'";
  switch (arg.kind) {
    case ValueKind::Integer:
      if (auto parsed = parse_unsigned(value); !parsed) return shown + ": " + parsed.error();
      return std::nullopt;
    case ValueKind::Choice:
      for (const auto& choice : arg.choices) {
        if (choice == value) return std::nullopt;
      }
      return shown + " [possible values: " + join(arg.choices, ", ") + "]";
    case ValueKind::Text:
    case ValueKind::Flag:
      return std::nullopt;
  }
  return std::nullopt;
}

// What the matcher found at one level of the tree; `sub` holds the chosen
// subcommand's matches.
struct Matches {
  Level level;
  std::map<std::string, std::string, std::less<>> values;
  std::unique_ptr<Matches> sub;
};

struct Parser {
  std::span<const std::string> tokens;
  size_t pos = 0;
  bool only_positionals = false;

  std::variant<Matches, ParseExit> parse_level(const Level& level, bool top);
  ParseExit help_subcommand(const Level& level, bool top);
};

std::variant<Matches, ParseExit> Parser::parse_level(const Level& level, bool top) {
  const CommandSpec& spec = *level.spec;
  Matches matches{.level = level, .values = {}, .sub = nullptr};
  size_t next_positional = 0;
  const bool had_arguments = pos < tokens.size();

  while (pos < tokens.size()) {
    const std::string& token = tokens[pos];
    const bool option_like = token.size() > 1 && token.front() == '-';
    if (!only_positionals && token == "--") {
      only_positionals = true;
      ++pos;
      continue;
    }
    if (!only_positionals && option_like) {
      if (token == "-h" || token == "--help") return ParseExit{help_screen(level, top), true, 0};
      if (top && (token == "-V" || token == "--version")) {
        return ParseExit{std::string(spec.name) + " " + build::version + "\n", true, 0};
      }
      const size_t equals = token.find('=');
      const std::string_view name = std::string_view(token).substr(0, equals);
      const ArgSpec* arg = nullptr;
      for (const auto& candidate : spec.args) {
        if (!candidate.positional() && candidate.long_name == name) arg = &candidate;
      }
      if (arg == nullptr) return usage_error(level, "unexpected argument '" + std::string(name) + "' found");
      if (matches.values.contains(arg->id)) {
        return usage_error(level, "the argument '" + display(*arg) + "' cannot be used multiple times");
      }
      ++pos;
      if (arg->kind == ValueKind::Flag) {
        if (equals != std::string::npos) {
          return usage_error(level, "unexpected value '" + token.substr(equals + 1) + "' for '" + display(*arg) +
                                        "' found; no more were expected");
        }
        matches.values.emplace(arg->id, "true");
        continue;
      }
      std::string value;
      if (equals != std::string::npos) {
        value = token.substr(equals + 1);
      } else if (pos < tokens.size()) {
        value = tokens[pos++];
      } else {
        return usage_error(level, "a value is required for '" + display(*arg) + "' but none was supplied");
      }
      if (auto problem = check_value(*arg, value)) return usage_error(level, *problem);
      matches.values.emplace(arg->id, std::move(value));
      continue;
    }

    if (!spec.subcommands.empty()) {
      if (token == "help") {
        ++pos;
        return help_subcommand(level, top);
      }
      for (const auto& sub : spec.subcommands) {
        if (sub.name != token) continue;
        ++pos;
        auto parsed = parse_level(Level{&sub, level.path + " " + std::string(sub.name)}, false);
        if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
        matches.sub = std::make_unique<Matches>(std::move(std::get<Matches>(parsed)));
        break;
      }
      if (!matches.sub) return usage_error(level, "unrecognized subcommand '" + token + "'");
      break;
    }

    const ArgSpec* positional = nullptr;
    size_t seen = 0;
    for (const auto& candidate : spec.args) {
      if (!candidate.positional()) continue;
      if (seen++ == next_positional) positional = &candidate;
    }
    if (positional == nullptr) return usage_error(level, "unexpected argument '" + token + "' found");
    if (auto problem = check_value(*positional, token)) return usage_error(level, *problem);
    matches.values.emplace(positional->id, token);
    ++next_positional;
    ++pos;
  }

  if (!spec.subcommands.empty() && !matches.sub) {
    if (top && had_arguments) return usage_error(level, "a subcommand is required but one was not provided");
    return ParseExit{help_screen(level, top), false, 2};
  }
  std::string missing;
  for (const auto& arg : spec.args) {
    if (arg.required && !matches.values.contains(arg.id)) missing += (missing.empty() ? "" : " ") + display(arg);
  }
  if (!missing.empty()) return usage_error(level, "the following required arguments were not provided: " + missing);
  for (const auto& arg : spec.args) {
    if (!arg.default_value.empty()) matches.values.emplace(arg.id, arg.default_value);
  }
  return matches;
}

// `help [COMMAND]...`: the help of the named command, on standard output.
ParseExit Parser::help_subcommand(const Level& start, bool top) {
  Level level = start;
  for (; pos < tokens.size(); ++pos) {
    const CommandSpec* found = nullptr;
    for (const auto& sub : level.spec->subcommands) {
      if (sub.name == tokens[pos]) found = &sub;
    }
    if (found == nullptr) return usage_error(level, "unrecognized subcommand '" + tokens[pos] + "'");
    level = Level{found, level.path + " " + std::string(found->name)};
    top = false;
  }
  return ParseExit{help_screen(level, top), true, 0};
}

// Turning matches into `Cli`. The matcher has already enforced everything
// these guards check; they only keep a mismatch between the tree and this
// conversion from turning into a wrong run.
struct Conversion {
  const Matches& matches;

  std::expected<std::string, std::string> value(std::string_view id) const {
    auto it = matches.values.find(id);
    if (it == matches.values.end()) {
      return std::unexpected("the following required argument was not provided: " + std::string(id));
    }
    return it->second;
  }
  std::expected<std::uint64_t, std::string> number(std::string_view id) const {
    auto text = value(id);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_unsigned(*text);
    if (!parsed) return std::unexpected("invalid value '" + *text + "' for '" + std::string(id) + "': " + parsed.error());
    return *parsed;
  }
};

template <typename Enum>
std::expected<Enum, std::string> choose(const std::expected<std::string, std::string>& text,
                                        std::initializer_list<std::pair<std::string_view, Enum>> forms) {
  if (!text) return std::unexpected(text.error());
  for (const auto& [form, member] : forms) {
    if (form == *text) return member;
  }
  return std::unexpected("invalid value '" + *text + "'");
}

std::expected<Command, std::string> to_command(const Matches& top) {
  if (!top.sub) return std::unexpected("a subcommand is required but one was not provided");
  const Matches& group = *top.sub;
  const std::string_view name = group.level.spec->name;
  const Conversion args{group};
  auto leaf = [&]() -> std::expected<std::pair<std::string_view, Conversion>, std::string> {
    if (!group.sub) return std::unexpected("a subcommand is required but one was not provided");
    return std::pair{group.sub->level.spec->name, Conversion{*group.sub}};
  };
  auto unknown = [](std::string_view command) {
    return std::unexpected("the subcommand '" + std::string(command) + "' wasn't recognized");
  };

  if (name == "customers") {
    auto chosen = leaf();
    if (!chosen) return std::unexpected(chosen.error());
    const auto& [sub, sub_args] = *chosen;
    if (sub == "list") return Customers{CustomersList{}};
    if (sub == "search") {
      auto query = sub_args.value("query");
      if (!query) return std::unexpected(query.error());
      return Customers{CustomersSearch{*query}};
    }
    if (sub == "show") {
      auto id = sub_args.number("id");
      if (!id) return std::unexpected(id.error());
      return Customers{CustomersShow{*id}};
    }
    return unknown(sub);
  }
  if (name == "subscriptions") {
    auto chosen = leaf();
    if (!chosen) return std::unexpected(chosen.error());
    const auto& [sub, sub_args] = *chosen;
    if (sub == "list") {
      auto customer = sub_args.number("customer");
      if (!customer) return std::unexpected(customer.error());
      return Subscriptions{SubscriptionsList{*customer}};
    }
    if (sub == "expiring") {
      auto days = sub_args.number("days");
      if (!days) return std::unexpected(days.error());
      return Subscriptions{SubscriptionsExpiring{*days}};
    }
    return unknown(sub);
  }
  if (name == "tree") {
    auto depth = choose<TreeDepth>(args.value("depth"), {{"customers", TreeDepth::Customers},
                                                         {"tenants", TreeDepth::Tenants},
                                                         {"subscriptions", TreeDepth::Subscriptions}});
    if (!depth) return std::unexpected(depth.error());
    return Tree{*depth};
  }
  if (name == "export") {
    auto chosen = leaf();
    if (!chosen) return std::unexpected(chosen.error());
    const auto& [sub, sub_args] = *chosen;
    if (sub == "licenses") return Export{ExportLicenses{sub_args.matches.values.contains("full")}};
    return unknown(sub);
  }
  return unknown(name);
}

std::expected<Cli, std::string> to_cli(const Matches& top) {
  const Conversion args{top};
  Cli cli;
  auto mode = choose<Mode>(args.value("mode"), {{"t1", Mode::T1}, {"t2", Mode::T2}});
  if (!mode) return std::unexpected(mode.error());
  cli.mode = *mode;
  auto format = choose<OutputFormat>(args.value("format"), {{"table", OutputFormat::Table},
                                                            {"csv", OutputFormat::Csv},
                                                            {"json", OutputFormat::Json},
                                                            {"ods", OutputFormat::Ods}});
  if (!format) return std::unexpected(format.error());
  cli.format = *format;
  if (auto out = top.values.find("out"); out != top.values.end()) cli.out = out->second;
  if (top.values.contains("org")) {
    auto org = args.number("org");
    if (!org) return std::unexpected(org.error());
    cli.org = *org;
  }
  auto command = to_command(top);
  if (!command) return std::unexpected(command.error());
  cli.command = std::move(*command);
  return cli;
}

std::string program_name(std::span<const std::string> args) {
  if (args.empty() || args.front().empty()) return "tarvik";
  const std::string& path = args.front();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
  const CommandSpec tree = command_tree();
  const Level top{&tree, program_name(args)};
  Parser parser{.tokens = args.empty() ? args : args.subspan(1)};
  auto parsed = parser.parse_level(top, true);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);

  auto cli = to_cli(std::get<Matches>(parsed));
  if (!cli) {
    // Reported against a freshly built tree, with the usage line of the
    // program, like every other usage error.
    const CommandSpec fresh = command_tree();
    return usage_error(Level{&fresh, program_name(args)}, cli.error());
  }
  return std::move(*cli);
}

}  // namespace tarvik
