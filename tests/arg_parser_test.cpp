/*
 * Pins how match_arguments() turns an argument list into typed values, or into a screen that ends
 * the run. The tests share one small command tree, zoo(), and go through match(), which returns
 * either one ArgMatches per command level or a ParseExit. The first test reads values and defaults
 * from the matches; the second compares whole help, version and error screens, together with their
 * output stream and exit status. Any change to the tree's names, help texts or defaults therefore
 * has to be repeated in the expected screens.
 */
#include "cli/arg_parser.hpp"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// A small command tree of its own, so that the matcher is pinned apart from
// tarvik's commands.
CommandSpec zoo() {
  // Three levels deep: "zoo" has an option with a default, a version and a closing note, "pet"
  // only groups commands, and "add" and "count" carry the actions 7 and 8 by which the tests tell
  // them apart. Between them the arguments cover a positional, a choice, integers with and without
  // a default, and a flag.
  return CommandSpec{
      .name = "zoo",
      .about = "Keeps animals",
      .args = {{.id = "level",
                .long_name = "--level",
                .value_name = "LEVEL",
                .help = "Noise level",
                .kind = ValueKind::Choice,
                .choices = {"low", "high"},
                .default_value = "low"}},
      .subcommands =
          {{.name = "pet",
            .about = "Look after pets",
            .subcommands =
                {
                    {.name = "add",
                     .about = "Add a pet",
                     .args = {{.id = "name", .value_name = "NAME", .help = "Its name", .required = true},
                              {.id = "age",
                               .long_name = "--age",
                               .value_name = "AGE",
                               .help = "Age in years",
                               .kind = ValueKind::Integer,
                               .required = true},
                              {.id = "tame",
                               .long_name = "--tame",
                               .help = "Whether it is tame",
                               .kind = ValueKind::Flag}},
                     .action = 7},
                    {.name = "count",
                     .about = "Count the pets",
                     .args = {{.id = "min",
                               .long_name = "--min",
                               .value_name = "MIN",
                               .help = "Smallest count",
                               .kind = ValueKind::Integer,
                               .default_value = "1"}},
                     .action = 8},
                }}},
      .version = "1.2",
      .after_help = "See the keeper.",
  };
}

// `args` leaves out the program name, which is passed on as "zoo" and opens the usage lines. `top`
// must outlive the result, because the matches point into it rather than hold a copy.
std::variant<std::vector<ArgMatches>, ParseExit> match(const CommandSpec& top,
                                                       const std::vector<std::string>& args) {
  return match_arguments(top, "zoo", args);
}

TEST(ArgParser, MatchesGiveTypedValuesWithDefaultsAtEveryLevel) {
  const CommandSpec top = zoo();
  {
    auto matched = match(top, {"--level=high", "pet", "add", "Rex", "--age", "+3", "--tame"});
    // The message is evaluated only when the check fails, so std::get never runs on a variant that
    // holds matches.
    ASSERT_TRUE(std::holds_alternative<std::vector<ArgMatches>>(matched))
        << std::get<ParseExit>(matched).text;
    const auto& levels = std::get<std::vector<ArgMatches>>(matched);
    // One entry for each command on the path, outermost first: zoo, pet, add.
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].command, &top);
    EXPECT_EQ(levels[1].command->name, "pet");
    EXPECT_EQ(levels[2].command->action, 7u);
    // A choice is read as its index in `choices`: "high" is 1, and the default "low" in the next
    // block is 0.
    EXPECT_EQ(levels[0].choice("level"), 1u);
    EXPECT_EQ(levels[2].text("name"), "Rex");
    EXPECT_EQ(levels[2].integer("age"), 3u);
    EXPECT_TRUE(levels[2].flag("tame"));
  }
  {
    // After "--" nothing is read as an option, so "--Rex" becomes the name. The age of 0 shows
    // that a zero counts as a given value, not as a missing one.
    auto matched = match(top, {"pet", "add", "--age=0", "--", "--Rex"});
    ASSERT_TRUE(std::holds_alternative<std::vector<ArgMatches>>(matched))
        << std::get<ParseExit>(matched).text;
    const auto& levels = std::get<std::vector<ArgMatches>>(matched);
    EXPECT_EQ(levels[0].choice("level"), 0u);
    EXPECT_EQ(levels[2].find_text("name"), "--Rex");
    EXPECT_EQ(levels[2].find_integer("age"), 0u);
    EXPECT_FALSE(levels[2].flag("tame"));
  }
  {
    auto matched = match(top, {"pet", "count"});
    ASSERT_TRUE(std::holds_alternative<std::vector<ArgMatches>>(matched))
        << std::get<ParseExit>(matched).text;
    const auto& levels = std::get<std::vector<ArgMatches>>(matched);
    EXPECT_EQ(levels[2].command->action, 8u);
    // The default is written as the text "1" in the tree and still comes back as an integer.
    EXPECT_EQ(levels[2].integer("min"), 1u);
    // "name" belongs to "add", not to "count"; asking for it here gives an empty optional.
    EXPECT_EQ(levels[2].find_text("name"), std::nullopt);
  }
}

TEST(ArgParser, ScreensThatEndTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool to_stdout;
    int status;
  };
  // Usage names required arguments in full and gathers the optional ones under [OPTIONS]. Help
  // texts line up two spaces after the longest entry, so a longer name shifts the whole column.
  const std::string add_help =
      "Add a pet\n\nUsage: zoo pet add [OPTIONS] <NAME> --age <AGE>\n\n"
      "Arguments:\n  <NAME>  Its name\n\n"
      "Options:\n"
      "      --age <AGE>  Age in years\n"
      "      --tame       Whether it is tame\n"
      "  -h, --help       Print help\n";
  // "pet" has no arguments of its own, so its usage line has no [OPTIONS] even though -h is
  // listed. The "help" entry is added by the matcher and is not in the tree.
  const std::string pet_help =
      "Look after pets\n\nUsage: zoo pet <COMMAND>\n\n"
      "Commands:\n"
      "  add    Add a pet\n"
      "  count  Count the pets\n"
      "  help   Print this message or the help of the given subcommand(s)\n\n"
      "Options:\n  -h, --help  Print help\n";
  // Only this level has a version and a closing note, so -V and the last line appear on no other
  // screen.
  const std::string top_help =
      "Keeps animals\n\nUsage: zoo [OPTIONS] <COMMAND>\n\n"
      "Commands:\n"
      "  pet   Look after pets\n"
      "  help  Print this message or the help of the given subcommand(s)\n\n"
      "Options:\n"
      "      --level <LEVEL>  Noise level [default: low] [possible values: low, high]\n"
      "  -h, --help           Print help\n"
      "  -V, --version        Print version\n\n"
      "See the keeper.\n";
  auto error = [](const std::string& message, const std::string& usage) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  };
  // Help or a version that was asked for goes to stdout with status 0; everything else has status
  // 2 and stays off stdout. A command that needs a subcommand and gets no arguments at all shows
  // its full help, but with "--level low" given it reports the missing subcommand as an error. The
  // usage line in an error is that of the level where matching failed.
  const std::vector<Case> cases = {
      {{"--level", "loud", "pet", "count"},
       error("invalid value 'loud' for '--level <LEVEL>' [possible values: low, high]",
             "zoo [OPTIONS] <COMMAND>"),
       false,
       2},
      {{"pet", "add", "Rex"},
       error("the following required arguments were not provided: --age <AGE>",
             "zoo pet add [OPTIONS] <NAME> --age <AGE>"),
       false,
       2},
      {{"pet", "add", "--age", "x1", "Rex"},
       error("invalid value 'x1' for '--age <AGE>': invalid digit found in string",
             "zoo pet add [OPTIONS] <NAME> --age <AGE>"),
       false,
       2},
      {{"pet", "-V"}, error("unexpected argument '-V' found", "zoo pet <COMMAND>"), false, 2},
      {{"--level", "low"},
       error("a subcommand is required but one was not provided", "zoo [OPTIONS] <COMMAND>"),
       false,
       2},
      {{"help", "pet", "add"}, add_help, true, 0},
      {{"pet", "help", "add"}, add_help, true, 0},
      {{"pet", "add", "--help"}, add_help, true, 0},
      {{"pet"}, pet_help, false, 2},
      {{}, top_help, false, 2},
      {{"-h"}, top_help, true, 0},
      {{"--version"}, "zoo 1.2\n", true, 0},
  };
  const CommandSpec top = zoo();
  for (const auto& c : cases) {
    auto matched = match(top, c.args);
    // Stops before std::get, which would throw if the arguments had matched; the printed arguments
    // name the failing case.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(matched)) << ::testing::PrintToString(c.args);
    const ParseExit& exit = std::get<ParseExit>(matched);
    EXPECT_EQ(exit.text, c.text) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.to_stdout, c.to_stdout) << ::testing::PrintToString(c.args);
    EXPECT_EQ(exit.status, c.status) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tarvik
