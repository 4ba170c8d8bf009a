#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik {

// The help texts of the entries the matcher adds to every command: the
// `help` subcommand of a command with subcommands, `-h`/`--help`, and
// `-V`/`--version` on a command with a version.
inline constexpr std::string_view k_help_command_about =
    "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view k_help_option_about = "Print help";
inline constexpr std::string_view k_version_option_about = "Print version";

// What an argument accepts: any text, a file path (any text, completed as a
// file name), a decimal unsigned 64-bit integer (or one of its listed
// choices, when it has any), one of its listed choices, a comma-separated
// list of them, or nothing (a flag, present or not).
enum class ValueKind { Text, Path, Integer, Choice, ChoiceList, Flag };

// One argument of a command: an option when it has a long name, otherwise a
// positional.
struct ArgSpec {
  std::string_view id = {};          // its key in the matches
  std::string_view long_name = {};   // "--format"; empty for a positional
  std::string_view value_name = {};  // "FORMAT"
  std::string_view help = {};
  ValueKind kind = ValueKind::Text;
  std::vector<std::string_view> choices = {};  // in the order the help lists them
  std::string_view default_value = {};         // as typed on a command line
  bool required = false;
  // The range an `Integer` must lie in, both ends included.
  std::uint64_t min = 0;
  std::uint64_t max = UINT64_MAX;
  std::string_view short_name = {};  // "-q"; empty for none

  // Returns whether the argument is matched by position rather than by name.
  bool positional() const { return long_name.empty(); }
};

// One command: its own arguments and its subcommands, listed in help order.
// A command with subcommands needs one of them on the command line.
struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args = {};
  std::vector<CommandSpec> subcommands = {};
  std::string version = {};     // when set, "-V"/"--version" print the name and it
  std::string after_help = {};  // a closing paragraph of the help
  std::size_t action = 0;       // the caller's own index for this command
};

// The position of the value a `Choice` argument took among its choices.
struct ChoiceIndex {
  std::size_t index = 0;
};

// The positions of the values a `ChoiceList` argument took, in the order given.
struct ChoiceIndexes {
  std::vector<std::size_t> indexes;
};

// A matched value, by the kind of its argument.
using ArgValue = std::variant<std::string, std::uint64_t, ChoiceIndex, ChoiceIndexes, bool>;

// The arguments one command matched, by id. Defaults are filled in and every
// flag is present (false when not given), so an argument that is required, has
// a default or is a flag always has a value; reading one that the command does
// not declare so is a mistake in the declarations and throws.
struct ArgMatches {
  const CommandSpec* command = nullptr;
  std::map<std::string, ArgValue, std::less<>> values = {};

  // Returns the value of a `Text` or `Path` argument.
  const std::string& text(std::string_view id) const;
  // Returns the value of an `Integer` argument.
  std::uint64_t integer(std::string_view id) const;
  // Returns the position of a `Choice` argument's value among its choices.
  std::size_t choice(std::string_view id) const;
  // Returns whether a flag was given.
  bool flag(std::string_view id) const;
  // Returns the value of an optional `Text` or `Path` argument, if it was given.
  std::optional<std::string> find_text(std::string_view id) const;
  // Returns the value of an optional `Integer` argument, if it was given.
  std::optional<std::uint64_t> find_integer(std::string_view id) const;
  // Returns the position among its choices of a word given to an `Integer`
  // argument instead of a number, if one was.
  std::optional<std::size_t> find_choice(std::string_view id) const;
  // Returns the positions of an optional `ChoiceList` argument's values, if
  // it was given.
  std::optional<std::vector<std::size_t>> find_choices(std::string_view id) const;
};

// How a command line that does not yield matches ends the run: the screen to
// show, the stream it goes to and the exit status (help and version: standard
// output, 0; usage errors and missing subcommands: standard error, 2).
struct ParseExit {
  std::string text;
  bool to_stdout = false;
  int status = 2;
  // The `--out` file that takes a command's own screen (a completion
  // script) in place of standard output, as it takes a report.
  std::optional<std::string> out = std::nullopt;
};

// Returns the usage error `message` of `command`, whose usage line starts
// with `path` ("tarvik export licenses"), with a `tip` line if one is given.
ParseExit command_usage_error(std::string_view path, const CommandSpec& command, const std::string& message,
                              const std::string& tip = {});

// Matches the arguments after the program path against `top`, whose usage
// lines show it as `program`. Returns the matches of every command on the
// way from `top` down to the chosen one (which has no subcommands), or the
// help, version or usage-error screen that ends the run instead.
std::variant<std::vector<ArgMatches>, ParseExit> match_arguments(const CommandSpec& top,
                                                                 std::string_view program,
                                                                 std::span<const std::string> args);

// Returns the usage-error screen that the matcher shows for `command`,
// reached as `path` ("tarvik customers show"), with `message`: for a
// command line that matched but does not hold together.
ParseExit usage_error_screen(const CommandSpec& command, std::string path, const std::string& message);

}  // namespace tarvik
