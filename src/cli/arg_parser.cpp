#include "cli/arg_parser.hpp"

#include <algorithm>
#include <charconv>
#include <expected>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/join.hpp"
#include "util/utf8.hpp"

// The command line is matched by our own code rather than by a parser
// library: the streams, exit statuses, usage lines and error texts are all
// part of what scripts rely on, and matching every one of them through a
// library's hooks took more glue than the matcher itself.

namespace tarvik {
namespace {

// "--format <FORMAT>", "--full" or "<QUERY>", as errors and help show an argument.
std::string display(const ArgSpec& arg) {
  if (arg.positional()) return std::string("<").append(arg.value_name).append(">");
  if (arg.kind == ValueKind::Flag) return std::string(arg.long_name);
  return std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
}

// One command with the path of command names from the program down to it,
// which starts its usage line.
struct Level {
  // Not owned: it points into the spec tree, which must outlive the level.
  const CommandSpec* node;
  std::string path;  // "tarvik customers show"
};

// Required arguments are spelled out in spec order, and all others collapse into one [OPTIONS]. An
// optional flag and a required query give "Usage: tarvik customers show [OPTIONS] <QUERY>".
std::string usage(const Level& level) {
  std::string line = "Usage: " + level.path;
  bool has_optional = false;
  std::string required;
  for (const auto& arg : level.node->args) {
    if (arg.required) {
      required += ' ';
      required += display(arg);
    } else {
      has_optional = true;
    }
  }
  if (has_optional) line += " [OPTIONS]";
  line += required;
  if (!level.node->subcommands.empty()) line += " <COMMAND>";
  return line;
}

// Pads by code points, not bytes, so that names with multi-byte characters still line up. With
// names of 5 and 9 code points, the first gets 9 - 5 + 2 = 6 spaces and the second 2.
std::string help_section(std::string_view title,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t left = 0;
  for (const auto& [name, _] : rows) left = std::max(left, code_points(name));
  std::string text = std::string("\n").append(title).append(":\n");
  for (const auto& [name, help] : rows) {
    text += "  " + name + std::string(left - code_points(name) + 2, ' ') + help + "\n";
  }
  return text;
}

std::string help_screen(const Level& level) {
  const CommandSpec& node = *level.node;
  std::string text = node.about + "\n\n" + usage(level) + "\n";

  if (!node.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : node.subcommands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", k_help_command_about);
    text += help_section("Commands", rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& arg : node.args) {
    std::string help(arg.help);
    if (!arg.default_value.empty()) help += " [default: " + std::string(arg.default_value) + "]";
    // A number's words are named in its help text.
    if (!arg.choices.empty() && arg.kind != ValueKind::Integer) {
      help += " [possible values: " + join(arg.choices, ", ") + "]";
    }
    if (arg.positional()) {
      positionals.emplace_back(display(arg), help);
    } else {
      options.emplace_back(
          (arg.short_name.empty() ? "    " : std::string(arg.short_name) + ", ") + display(arg), help);
    }
  }
  options.emplace_back("-h, --help", k_help_option_about);
  if (!node.version.empty()) options.emplace_back("-V, --version", k_version_option_about);
  if (!positionals.empty()) text += help_section("Arguments", positionals);
  text += help_section("Options", options);

  if (!node.after_help.empty()) text += "\n" + node.after_help + "\n";
  return text;
}

ParseExit usage_error(const Level& level, const std::string& message, const std::string& tip = {}) {
  return ParseExit{.text = "error: " + message + "\n\n" + (tip.empty() ? "" : "  tip: " + tip + "\n\n") +
                           usage(level) + "\n\nFor more information, try '--help'.\n",
                   .to_stdout = false,
                   .status = 2};
}

// The option of `top` that `token` names ("--out" or "--out=x"), if any.
const ArgSpec* top_option(const CommandSpec& top, std::string_view token) {
  if (!token.starts_with("--")) return nullptr;
  const std::string_view name = token.substr(0, token.find('='));
  for (const auto& arg : top.args) {
    if (!arg.positional() && arg.long_name == name) return &arg;
  }
  return nullptr;
}

// The word as a shell reads it back: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The tip for options of the top command given after the command, which
// starts at `command_at`: the same words with those options (and their
// values) moved in front of it, in the order given, each word quoted as a
// shell needs it. Empty when the moved line would fail again: an option
// given twice, or one without its value.
std::string misplaced_options_tip(const CommandSpec& top, std::string_view program,
                                  std::span<const std::string> tokens, std::size_t command_at) {
  std::vector<std::string_view> given;  // ids
  std::string front(program);
  std::string moved;
  std::string rest;
  const auto takes = [&](std::string& line, std::size_t& at) {
    const ArgSpec* arg = top_option(top, tokens[at]);
    if (arg == nullptr) return true;
    if (std::find(given.begin(), given.end(), arg->id) != given.end()) return false;
    given.push_back(arg->id);
    line += " " + shell_word(tokens[at]);
    if (arg->kind == ValueKind::Flag || tokens[at].find('=') != std::string::npos) return true;
    if (++at >= tokens.size()) return false;
    line += " " + shell_word(tokens[at]);
    return true;
  };
  for (std::size_t at = 0; at < command_at; ++at) {
    if (top_option(top, tokens[at]) == nullptr) {
      front += " " + shell_word(tokens[at]);
    } else if (!takes(front, at)) {
      return {};
    }
  }
  bool only_positionals = false;
  for (std::size_t at = command_at; at < tokens.size(); ++at) {
    if (tokens[at] == "--") only_positionals = true;
    if (only_positionals || top_option(top, tokens[at]) == nullptr) {
      rest += " " + shell_word(tokens[at]);
    } else if (!takes(moved, at)) {
      return {};
    }
  }
  return "run-wide options go before the command: " + front + moved + rest;
}

// Decimal only: one optional "+", then digits, within 0..2^64-1.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    // An empty text and a lone "+" both leave no digits, but get different messages.
    return std::unexpected(text.empty() ? "cannot parse integer from empty string"
                                        : "invalid digit found in string");
  }
  // Checked before the conversion, so a stray letter is reported as such even when the digits
  // before it would overflow.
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

// Reads the text given for an argument that takes a value.
std::expected<ArgValue, std::string> read_value(const ArgSpec& arg, std::string_view value) {
  const std::string invalid = "invalid value '" + std::string(value) + "' for '" + display(arg) + "'";
  if (arg.kind == ValueKind::Integer) {
    if (auto word = std::find(arg.choices.begin(), arg.choices.end(), value); word != arg.choices.end()) {
      return ChoiceIndex{static_cast<std::size_t>(word - arg.choices.begin())};
    }
    auto parsed = parse_unsigned(value);
    if (!parsed) return std::unexpected(invalid + ": " + parsed.error());
    if (*parsed < arg.min || *parsed > arg.max) {
      return std::unexpected(invalid + ": " + std::to_string(*parsed) + " is not in " +
                             std::to_string(arg.min) + "..=" + std::to_string(arg.max));
    }
    return ArgValue(*parsed);
  }
  const auto choice_index = [&arg](std::string_view word) -> std::expected<std::size_t, std::string> {
    auto found = std::find(arg.choices.begin(), arg.choices.end(), word);
    if (found == arg.choices.end()) {
      return std::unexpected("invalid value '" + std::string(word) + "' for '" + display(arg) +
                             "' [possible values: " + join(arg.choices, ", ") + "]");
    }
    return static_cast<std::size_t>(found - arg.choices.begin());
  };
  if (arg.kind == ValueKind::Choice) {
    auto index = choice_index(value);
    if (!index) return std::unexpected(index.error());
    return ChoiceIndex{*index};
  }
  if (arg.kind == ValueKind::ChoiceList) {
    ChoiceIndexes chosen;
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      auto index = choice_index(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!index) return std::unexpected(index.error());
      chosen.indexes.push_back(*index);
      if (comma == std::string_view::npos) return chosen;
      start = comma + 1;
    }
  }
  return std::string(value);
}

const CommandSpec* find_subcommand(const CommandSpec& node, std::string_view name) {
  for (const auto& sub : node.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Returns the edits (a character put in, left out or changed) that turn `a`
// into `b`, counted only up to `most` + 1.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t most) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Returns "did you mean '{word}'?" for the known word nearest `given`,
// within two edits (the first of those equally near); empty when none is.
std::string did_you_mean(std::string_view given, const std::vector<std::string_view>& known) {
  constexpr std::size_t k_most_edits = 2;
  std::string_view nearest;
  std::size_t best = k_most_edits + 1;
  for (const std::string_view word : known) {
    if (const std::size_t distance = edit_distance(given, word, k_most_edits); distance < best) {
      best = distance;
      nearest = word;
    }
  }
  return nearest.empty() ? std::string{} : "did you mean '" + std::string(nearest) + "'?";
}

// The long options a level takes, help and version among them.
std::vector<std::string_view> option_words(const CommandSpec& node) {
  std::vector<std::string_view> words;
  for (const auto& arg : node.args) {
    if (!arg.positional()) words.push_back(arg.long_name);
  }
  words.push_back("--help");
  if (!node.version.empty()) words.push_back("--version");
  return words;
}

// The words of a level's subcommands, `help` last.
std::vector<std::string_view> subcommand_words(const CommandSpec& node) {
  std::vector<std::string_view> words;
  for (const auto& sub : node.subcommands) words.push_back(sub.name);
  words.push_back("help");
  return words;
}

struct Matcher {
  std::span<const std::string> tokens;
  const CommandSpec* top_node = nullptr;
  std::string_view program = {};
  size_t command_at = 0;  // where the command under the top one was named
  size_t pos = 0;
  // Never reset, so a "--" given before a subcommand holds for that subcommand's tokens too.
  bool only_positionals = false;
  std::vector<ArgMatches> levels = {};

  // Returns nullopt once this command and those below it are matched and stored. Anything else
  // ends the run and is passed up unchanged. `top` matters only for the answer to a missing
  // subcommand.
  std::optional<ParseExit> match_level(const Level& level, bool top);
  // Expects the position to be just past the word "help".
  ParseExit help_subcommand(const Level& level);
};

// Matches the tokens that belong to one command and, through its chosen
// subcommand, those that follow. Long because it is one pass over the
// tokens in order, in which flags, options, positionals and the subcommand
// share the position and the matches made so far.
std::optional<ParseExit> Matcher::match_level(const Level& level, bool top) {
  const CommandSpec& node = *level.node;
  // The slot keeps the levels in order from the top while the subcommand
  // below this one is matched before this one is complete.
  const size_t slot = levels.size();
  levels.emplace_back();
  ArgMatches matches{.command = &node};
  size_t next_positional = 0;
  bool chose_subcommand = false;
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
      if (token == "-h" || token == "--help") return ParseExit{help_screen(level), true, 0};
      if (!node.version.empty() && (token == "-V" || token == "--version")) {
        return ParseExit{node.name + " " + node.version + "\n", true, 0};
      }
      const size_t equals = token.find('=');
      const std::string_view name = std::string_view(token).substr(0, equals);
      const ArgSpec* arg = nullptr;
      for (const auto& candidate : node.args) {
        if (!candidate.positional() &&
            (candidate.long_name == name || (!candidate.short_name.empty() && candidate.short_name == name)))
          arg = &candidate;
      }
      if (arg == nullptr) {
        std::string tip;
        if (!top && top_option(*top_node, token) != nullptr)
          tip = misplaced_options_tip(*top_node, program, tokens, command_at);
        if (tip.empty()) tip = did_you_mean(name, option_words(node));
        return usage_error(level, "unexpected argument '" + std::string(name) + "' found", tip);
      }
      if (matches.values.contains(arg->id)) {
        return usage_error(level, "the argument '" + display(*arg) + "' cannot be used multiple times");
      }
      ++pos;
      if (arg->kind == ValueKind::Flag) {
        if (equals != std::string::npos) {
          return usage_error(level, "unexpected value '" + token.substr(equals + 1) + "' for '" +
                                        display(*arg) + "' found; no more were expected");
        }
        matches.values.emplace(arg->id, true);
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
      auto read = read_value(*arg, value);
      if (!read) return usage_error(level, read.error());
      matches.values.emplace(arg->id, std::move(*read));
      continue;
    }

    if (!node.subcommands.empty()) {
      if (top) command_at = pos;
      ++pos;
      if (token == "help") return help_subcommand(level);
      const CommandSpec* sub = find_subcommand(node, token);
      if (sub == nullptr) {
        return usage_error(level, "unrecognized subcommand '" + token + "'",
                           did_you_mean(token, subcommand_words(node)));
      }
      if (auto exit = match_level(Level{sub, level.path + " " + sub->name}, false)) return exit;
      chose_subcommand = true;
      break;
    }

    const ArgSpec* positional = nullptr;
    size_t seen = 0;
    for (const auto& candidate : node.args) {
      if (!candidate.positional()) continue;
      if (seen++ == next_positional) positional = &candidate;
    }
    if (positional == nullptr) return usage_error(level, "unexpected argument '" + token + "' found");
    auto read = read_value(*positional, token);
    if (!read) return usage_error(level, read.error());
    matches.values.emplace(positional->id, std::move(*read));
    ++next_positional;
    ++pos;
  }

  if (!node.subcommands.empty() && !chose_subcommand) {
    if (top && had_arguments) return usage_error(level, "a subcommand is required but one was not provided");
    return ParseExit{help_screen(level), false, 2};
  }
  std::string missing;
  for (const auto& arg : node.args) {
    if (arg.required && !matches.values.contains(arg.id))
      missing += (missing.empty() ? "" : " ") + display(arg);
  }
  if (!missing.empty())
    return usage_error(level, "the following required arguments were not provided: " + missing);
  for (const auto& arg : node.args) {
    if (matches.values.contains(arg.id)) continue;
    if (arg.kind == ValueKind::Flag) {
      matches.values.emplace(arg.id, false);
    } else if (!arg.default_value.empty()) {
      auto read = read_value(arg, arg.default_value);
      if (!read) return usage_error(level, read.error());
      matches.values.emplace(arg.id, std::move(*read));
    }
  }
  levels[slot] = std::move(matches);
  return std::nullopt;
}

// `help [COMMAND]...`: the help of the named command, on standard output.
ParseExit Matcher::help_subcommand(const Level& start) {
  Level level = start;
  for (; pos < tokens.size(); ++pos) {
    const CommandSpec* found = find_subcommand(*level.node, tokens[pos]);
    if (found == nullptr) {
      return usage_error(level, "unrecognized subcommand '" + tokens[pos] + "'",
                         did_you_mean(tokens[pos], subcommand_words(*level.node)));
    }
    level = Level{found, level.path + " " + found->name};
  }
  return ParseExit{help_screen(level), true, 0};
}

// The value of an argument that always has one; see `ArgMatches`.
const ArgValue& value_of(const std::map<std::string, ArgValue, std::less<>>& values, std::string_view id) {
  auto found = values.find(id);
  if (found == values.end()) throw std::out_of_range("the argument '" + std::string(id) + "' has no value");
  return found->second;
}

}  // namespace

// The accessors without find_ are for arguments sure to have a value. They throw std::out_of_range
// when it is absent and std::bad_variant_access when it is stored as another type.
const std::string& ArgMatches::text(std::string_view id) const {
  return std::get<std::string>(value_of(values, id));
}

std::uint64_t ArgMatches::integer(std::string_view id) const {
  return std::get<std::uint64_t>(value_of(values, id));
}

std::size_t ArgMatches::choice(std::string_view id) const {
  return std::get<ChoiceIndex>(value_of(values, id)).index;
}

bool ArgMatches::flag(std::string_view id) const { return std::get<bool>(value_of(values, id)); }

std::optional<std::string> ArgMatches::find_text(std::string_view id) const {
  auto found = values.find(id);
  if (found == values.end()) return std::nullopt;
  return std::get<std::string>(found->second);
}

// Nullopt means absent. A word given for a number is stored as a ChoiceIndex and makes std::get
// throw, so ask find_choice first where words are allowed.
std::optional<std::uint64_t> ArgMatches::find_integer(std::string_view id) const {
  auto found = values.find(id);
  if (found == values.end()) return std::nullopt;
  return std::get<std::uint64_t>(found->second);
}

// Unlike its neighbours, this also returns nullopt for a value of another type, which lets a
// caller tell a word from a number.
std::optional<std::size_t> ArgMatches::find_choice(std::string_view id) const {
  auto found = values.find(id);
  if (found == values.end()) return std::nullopt;
  const auto* word = std::get_if<ChoiceIndex>(&found->second);
  if (word == nullptr) return std::nullopt;
  return word->index;
}

std::optional<std::vector<std::size_t>> ArgMatches::find_choices(std::string_view id) const {
  auto found = values.find(id);
  if (found == values.end()) return std::nullopt;
  return std::get<ChoiceIndexes>(found->second).indexes;
}

ParseExit command_usage_error(std::string_view path, const CommandSpec& command, const std::string& message,
                              const std::string& tip) {
  return usage_error(Level{&command, std::string(path)}, message, tip);
}

std::variant<std::vector<ArgMatches>, ParseExit> match_arguments(const CommandSpec& top,
                                                                 std::string_view program,
                                                                 std::span<const std::string> args) {
  Matcher matcher{.tokens = args, .top_node = &top, .program = program};
  if (auto exit = matcher.match_level(Level{&top, std::string(program)}, true)) return std::move(*exit);
  return std::move(matcher.levels);
}

ParseExit usage_error_screen(const CommandSpec& command, std::string path, const std::string& message) {
  return usage_error(Level{&command, std::move(path)}, message);
}

}  // namespace tarvik
