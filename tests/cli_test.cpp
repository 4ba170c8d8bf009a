/*
 * Checks how words typed after the program name become either a command to run or a screen to
 * print. In-process tests pass word lists to the parser and unwrap its result, a Cli for accepted
 * lines or a ParseExit for help, version and usage errors, and compare texts in full wherever the
 * wording is the contract. A smaller test starts the built program, because only a process shows
 * which stream received what and the exit status. The last tests read the README and the man page
 * from the source tree and hold them to the lists and version compiled into the program. The tests
 * share helper functions but no state, so they can run in any order.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "api/retryable.hpp"
#include "build_settings.hpp"
#include "harness.hpp"

namespace tarvik {
namespace {

// Takes the list by value so it can put a program path in front, where the parser expects it. The
// path has a directory, yet the expected usage lines begin with plain "tarvik", so the path must
// not leak into the texts.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tarvik");
  return parse_command_line(args);
}

// Unwraps a line that must be accepted. A refusal is recorded with its full text and a default Cli
// is returned, since gtest's fatal assertions work only in functions returning void; checks made
// on that Cli afterwards say nothing about the parser.
Cli parse_ok(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "unexpected parse exit for the command line:\n" << exit->text;
    return {};
  }
  return std::get<Cli>(parsed);
}

// The mirror of parse_ok for lines that must end in a screen. Help and version count as well as
// errors, so callers have to check status and to_stdout themselves.
ParseExit parse_exit(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  ADD_FAILURE() << "command line was accepted";
  return {};
}

// Builds the one layout shared by all usage errors: the error line, an optional tip indented by
// two spaces, the usage line and the pointer to --help, with a blank line between them. An empty
// tip drops its whole paragraph, so comparing with the result also proves that no tip was printed.
std::string usage_error(const std::string& message, const std::string& usage, const std::string& tip = {}) {
  return "error: " + message + "\n\n" + (tip.empty() ? "" : "  tip: " + tip + "\n\n") + "Usage: " + usage +
         "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, AcceptedLinesAndDefaults) {
  {
    Cli cli = parse_ok({"customers", "list"});
    EXPECT_EQ(cli.mode, Mode::T2);
    EXPECT_EQ(cli.format, OutputFormat::Table);
    EXPECT_FALSE(cli.out);
    EXPECT_FALSE(cli.org);
    EXPECT_EQ(cli.command->path, "customers list");
  }
  {
    // One line covers both spellings of an option value, "--format=json" and "--out r.json". A
    // leading plus is allowed in numbers, so "+7" gives 7, and "two words" stays a single argument
    // because the shell has already done the splitting.
    Cli cli = parse_ok({"--mode", "t1", "--format=json", "--out", "r.json", "--org", "+7", "customers",
                        "search", "two words"});
    EXPECT_EQ(cli.mode, Mode::T1);
    EXPECT_EQ(cli.format, OutputFormat::Json);
    EXPECT_EQ(cli.out, "r.json");
    EXPECT_EQ(cli.org, 7u);
    EXPECT_EQ(cli.command->path, "customers search");
    EXPECT_EQ(cli.args.text("query"), "two words");
  }
  // Numbers are decimal whatever their leading zeros: "010" is 10, not octal 8.
  EXPECT_EQ(parse_ok({"customers", "show", "010"}).args.integer("id"), 10u);
  // This is 2^64 - 1, the largest value that fits in 64 unsigned bits. UsageErrors has the next
  // number up, which must be refused rather than wrap to 0.
  EXPECT_EQ(parse_ok({"customers", "show", "18446744073709551615"}).args.integer("id"),
            18446744073709551615u);
  EXPECT_EQ(parse_ok({"subscriptions", "list", "--customer", "42"}).args.integer("customer"), 42u);
  EXPECT_EQ(parse_ok({"subscriptions", "expiring"}).args.integer("days"), 30u);
  // An explicit 0 must survive as 0 and not be taken for "not given", which would bring back the
  // default of 30.
  EXPECT_EQ(parse_ok({"subscriptions", "expiring", "--days=0"}).args.integer("days"), 0u);
  EXPECT_FALSE(parse_ok({"subscriptions", "expiring"}).args.flag("full"));
  EXPECT_TRUE(parse_ok({"subscriptions", "expiring", "--full"}).args.flag("full"));
  {
    const Cli plain = parse_ok({"subscriptions", "cancellable"});
    EXPECT_EQ(plain.command->path, "subscriptions cancellable");
    EXPECT_EQ(plain.args.integer("hours"), 72u);
    EXPECT_FALSE(plain.args.flag("exit-status"));
    // The option may use "=" together with the plus sign, and a flag in front of it takes no value
    // from the words that follow.
    const Cli alert = parse_ok({"subscriptions", "cancellable", "--exit-status", "--hours=+1"});
    EXPECT_EQ(alert.args.integer("hours"), 1u);
    EXPECT_TRUE(alert.args.flag("exit-status"));
  }
  // A choice is stored as its position in the list of possible values. For --depth that list is
  // customers, tenants, subscriptions, so the default, subscriptions, is 2 and tenants is 1;
  // reordering the list changes these numbers.
  EXPECT_EQ(parse_ok({"tree"}).args.choice("depth"), 2u);
  EXPECT_EQ(parse_ok({"tree", "--depth", "tenants"}).args.choice("depth"), 1u);
  EXPECT_FALSE(parse_ok({"export", "licenses"}).args.flag("full"));
  EXPECT_TRUE(parse_ok({"export", "licenses", "--full"}).args.flag("full"));
  // After "--" a word that starts with a dash is a plain argument; without it "-x" would be read
  // as an option.
  EXPECT_EQ(parse_ok({"customers", "search", "--", "-x"}).args.text("query"), "-x");
  // An empty word still counts as a given argument. Only a missing one leads to the "required
  // arguments were not provided" error.
  EXPECT_EQ(parse_ok({"customers", "search", ""}).args.text("query"), "");
  {
    // Options of a command may follow its positional arguments, which are filled in the order they
    // are declared: first old, then new.
    const Cli diff = parse_ok({"diff", "a.csv", "b.json", "--exit-status"});
    EXPECT_EQ(diff.args.text("old"), "a.csv");
    EXPECT_EQ(diff.args.text("new"), "b.json");
    EXPECT_TRUE(diff.args.flag("exit-status"));
    EXPECT_FALSE(parse_ok({"diff", "a.csv", "b.json"}).args.flag("exit-status"));
  }

  // What each row says the command needs before it runs.
  const struct Needs {
    std::vector<std::string> words;
    // True when the row must have `run` set, false when it must have `run_on_files` set instead.
    // The loop checks both, so each listed command has exactly one of the two.
    bool signs_in;
    // Compared only for rows that sign in; a command that works on files is not checked for it.
    bool picks_organization;
    // Empty when the command names no spreadsheet.
    std::string_view spreadsheet;
  } needs[] = {
      {{"customers", "list"}, true, true, ""},
      {{"organizations", "list"}, true, false, ""},
      {{"export", "licenses"}, true, true, "licenses"},
      {{"diff", "a.csv", "b.csv"}, false, true, ""},
  };
  for (const auto& c : needs) {
    const Cli cli = parse_ok(c.words);
    // The cast asks only whether a function is set; nothing is called here, so the test needs
    // neither credentials nor files.
    EXPECT_EQ(static_cast<bool>(cli.command->run), c.signs_in) << c.words[0];
    EXPECT_EQ(static_cast<bool>(cli.command->run_on_files), !c.signs_in) << c.words[0];
    if (c.signs_in) {
      EXPECT_EQ(cli.command->picks_organization, c.picks_organization) << c.words[0];
    }
    EXPECT_EQ(cli.command->spreadsheet, c.spreadsheet) << c.words[0];
  }

  // --jobs: a fixed count, or auto with the ceiling of 32.
  EXPECT_EQ(parse_ok({"tree"}).jobs, 1u);
  EXPECT_FALSE(parse_ok({"tree"}).auto_jobs);
  EXPECT_EQ(parse_ok({"--jobs", "8", "tree"}).jobs, 8u);
  EXPECT_FALSE(parse_ok({"--jobs", "8", "tree"}).auto_jobs);
  // With auto, jobs holds the ceiling and not a chosen count. The number alone cannot tell auto
  // from a fixed 32, so code that cares has to look at auto_jobs.
  const Cli adaptive = parse_ok({"--jobs=auto", "tree"});
  EXPECT_TRUE(adaptive.auto_jobs);
  EXPECT_EQ(adaptive.jobs, 32u);
}

TEST(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Without the "error: " prefix, which usage_error adds.
    std::string message;
    // The usage line belongs to the deepest command reached when the error was found: "customers
    // delete" shows that of customers, "customers show abc" that of show, and a bad run-wide
    // option that of the program.
    std::string usage;
  };
  // Values are matched with their case, so CSV, T1 and Customers are refused. Numbers fail in
  // three distinct ways: an empty string, a character that is no digit (a lone "+" included,
  // although "+7" is fine), and a value too large, shown by 2^64, one more than the largest
  // accepted. Options that may appear once are refused the second time even when the value is the
  // same, as with --full.
  const std::vector<Case> cases = {
      {{"--format", "CSV", "customers", "list"},
       "invalid value 'CSV' for '--format <FORMAT>' [possible values: table, csv, json, ods, xlsx]",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--mode", "T1", "tree"},
       "invalid value 'T1' for '--mode <MODE>' [possible values: t1, t2]",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--mode", "t3", "tree"},
       "invalid value 't3' for '--mode <MODE>' [possible values: t1, t2]",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org", "-1", "customers", "list"},
       "invalid value '-1' for '--org <ORG>': invalid digit found in string",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org", "0x10", "tree"},
       "invalid value '0x10' for '--org <ORG>': invalid digit found in string",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org", "1e3", "tree"},
       "invalid value '1e3' for '--org <ORG>': invalid digit found in string",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org=", "tree"},
       "invalid value '' for '--org <ORG>': cannot parse integer from empty string",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org", "+", "tree"},
       "invalid value '+' for '--org <ORG>': invalid digit found in string",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--org", "18446744073709551616", "tree"},
       "invalid value '18446744073709551616' for '--org <ORG>': number too large to fit in target type",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"customers", "show", "abc"},
       "invalid value 'abc' for '<ID>': invalid digit found in string",
       "tarvik customers show <ID>"},
      {{"subscriptions", "expiring", "--days", "-1"},
       "invalid value '-1' for '--days <DAYS>': invalid digit found in string",
       "tarvik subscriptions expiring [OPTIONS]"},
      {{"tree", "--depth", "Customers"},
       "invalid value 'Customers' for '--depth <DEPTH>' [possible values: customers, tenants, subscriptions]",
       "tarvik tree [OPTIONS]"},
      {{"--format", "csv", "--format", "json", "tree"},
       "the argument '--format <FORMAT>' cannot be used multiple times",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"export", "licenses", "--full", "--full"},
       "the argument '--full' cannot be used multiple times",
       "tarvik export licenses [OPTIONS]"},
      {{"export", "licenses", "--full=yes"},
       "unexpected value 'yes' for '--full' found; no more were expected",
       "tarvik export licenses [OPTIONS]"},
      {{"--format", "csv"},
       "a subcommand is required but one was not provided",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--out"},
       "a value is required for '--out <OUT>' but none was supplied",
       "tarvik [OPTIONS] <COMMAND>"},
      {{"--verbose", "tree"}, "unexpected argument '--verbose' found", "tarvik [OPTIONS] <COMMAND>"},
      {{"clients", "list"}, "unrecognized subcommand 'clients'", "tarvik [OPTIONS] <COMMAND>"},
      {{"customers", "delete"}, "unrecognized subcommand 'delete'", "tarvik customers <COMMAND>"},
      {{"customers", "search", "two", "words"},
       "unexpected argument 'words' found",
       "tarvik customers search <QUERY>"},
      {{"customers", "search"},
       "the following required arguments were not provided: <QUERY>",
       "tarvik customers search <QUERY>"},
      {{"subscriptions", "list"},
       "the following required arguments were not provided: --customer <CUSTOMER>",
       "tarvik subscriptions list --customer <CUSTOMER>"},
      {{"tree", "extra"}, "unexpected argument 'extra' found", "tarvik tree [OPTIONS]"},
      {{"diff", "old.csv"},
       "the following required arguments were not provided: <NEW>",
       "tarvik diff [OPTIONS] <OLD> <NEW>"},
      {{"customers", "list", "-V"}, "unexpected argument '-V' found", "tarvik customers list"},
      {{"help", "nothing"}, "unrecognized subcommand 'nothing'", "tarvik [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : cases) {
    const ParseExit exit = parse_exit(c.args);
    // The whole text is compared and no tip is passed, so a row also fails if the parser starts to
    // offer a tip for it. The arguments are printed because every row fails at this same place in
    // the source.
    EXPECT_EQ(exit.text, usage_error(c.message, c.usage))
        << "arguments: " << ::testing::PrintToString(c.args);
    // Status 2 and standard error mark a usage error, as opposed to requested help or a version,
    // which give 0 on standard output.
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
  }
}

// An unknown command or option within two edits of a known one gets the
// nearest as a tip; the usage error and its status stay as they were.
TEST(CommandLine, DidYouMean) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
    std::string tip;  // empty for none
  };
  // The nearest name is looked up among the words valid at that point: commands of the program,
  // commands of a group, or options of the command with --help among them. "custmers" lacks one
  // letter; "--fromat" swaps two, which is two single-letter changes at most and still within the
  // limit. For "--hour=24" only the part before "=" is compared and quoted in the message.
  const std::vector<Case> cases = {
      {{"customer", "list"}, "unrecognized subcommand 'customer'", "tarvik [OPTIONS] <COMMAND>", "customers"},
      {{"custmers", "list"}, "unrecognized subcommand 'custmers'", "tarvik [OPTIONS] <COMMAND>", "customers"},
      {{"--jobs", "8", "subscription", "expiring"},
       "unrecognized subcommand 'subscription'",
       "tarvik [OPTIONS] <COMMAND>",
       "subscriptions"},
      {{"customers", "lst"}, "unrecognized subcommand 'lst'", "tarvik customers <COMMAND>", "list"},
      {{"subscriptions", "expirng"},
       "unrecognized subcommand 'expirng'",
       "tarvik subscriptions <COMMAND>",
       "expiring"},
      {{"help", "tre"}, "unrecognized subcommand 'tre'", "tarvik [OPTIONS] <COMMAND>", "tree"},
      {{"--fromat", "csv", "customers", "list"},
       "unexpected argument '--fromat' found",
       "tarvik [OPTIONS] <COMMAND>",
       "--format"},
      {{"--jobs", "1", "subscriptions", "expiring", "--dayz", "7"},
       "unexpected argument '--dayz' found",
       "tarvik subscriptions expiring [OPTIONS]",
       "--days"},
      {{"subscriptions", "cancellable", "--hour=24"},
       "unexpected argument '--hour' found",
       "tarvik subscriptions cancellable [OPTIONS]",
       "--hours"},
      {{"tree", "--hlep"}, "unexpected argument '--hlep' found", "tarvik tree [OPTIONS]", "--help"},
      // More than two edits away: no tip.
      {{"clients", "list"}, "unrecognized subcommand 'clients'", "tarvik [OPTIONS] <COMMAND>", ""},
      {{"customers", "list", "--verbose"},
       "unexpected argument '--verbose' found",
       "tarvik customers list",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseExit exit = parse_exit(c.args);
    // Rows without a tip pass an empty string, which makes usage_error leave the paragraph out, so
    // a needless suggestion fails the test too.
    EXPECT_EQ(exit.text,
              usage_error(c.message, c.usage, c.tip.empty() ? "" : "did you mean '" + c.tip + "'?"));
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
  }
}

// A run-wide option after the command is still a usage error, with a tip
// that moves the user's own words before the command when that gives a line
// the parser takes.
TEST(CommandLine, RunWideOptionsAfterTheCommandGetATip) {
  struct Case {
    std::vector<std::string> args;
    // The first misplaced option, without its value: "--format=csv" is reported as "--format".
    // Only this one is named even when the tip moves several.
    std::string unexpected;
    std::string usage;
    std::string tip;  // the command line it shows; empty for no tip
  };
  // In the longest row "--org 7" is already in front and stays first; "--out x.csv" and "--jobs 8"
  // follow it in the order typed, and "--days 5" stays behind "subscriptions expiring". A single
  // quote inside a quoted word closes the quotes, adds an escaped quote and opens them again,
  // which gives 'it'\''s mine'. Among the rows without a tip, --out has no value to move, --format
  // and --retries would appear twice in front, and --verbose is unknown there as well.
  const std::vector<Case> cases = {
      {{"customers", "list", "--format", "csv"},
       "--format",
       "tarvik customers list",
       "tarvik --format csv customers list"},
      {{"customers", "list", "--format=csv"},
       "--format",
       "tarvik customers list",
       "tarvik --format=csv customers list"},
      // Every misplaced one moves, in order; the command's own options stay.
      {{"--org", "7", "subscriptions", "expiring", "--days", "5", "--out", "x.csv", "--jobs", "8"},
       "--out",
       "tarvik subscriptions expiring [OPTIONS]",
       "tarvik --org 7 --out x.csv --jobs 8 subscriptions expiring --days 5"},
      {{"customers", "--out", "c.json", "list"},
       "--out",
       "tarvik customers <COMMAND>",
       "tarvik --out c.json customers list"},
      // Words a shell would split or expand are quoted; after "--" nothing moves.
      {{"customers", "search", "it's mine", "--out", "my file.csv", "--", "--format"},
       "--out",
       "tarvik customers search <QUERY>",
       R"(tarvik --out 'my file.csv' customers search 'it'\''s mine' -- --format)"},
      // Lines the move would not mend get no tip.
      {{"customers", "list", "--out"}, "--out", "tarvik customers list", ""},
      {{"--format", "csv", "customers", "list", "--format", "json"}, "--format", "tarvik customers list", ""},
      {{"tree", "--retries", "1", "--retries", "2"}, "--retries", "tarvik tree [OPTIONS]", ""},
      {{"customers", "list", "--verbose"}, "--verbose", "tarvik customers list", ""},
      {{"customers", "list", "--version"}, "--version", "tarvik customers list", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseExit exit = parse_exit(c.args);
    // The tip sits in the same paragraph that "did you mean" uses. A misplaced run-wide option
    // must get this wording, not a spelling suggestion.
    EXPECT_EQ(exit.text,
              usage_error("unexpected argument '" + c.unexpected + "' found", c.usage,
                          c.tip.empty() ? "" : "run-wide options go before the command: " + c.tip));
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
  }
}

TEST(CommandLine, HelpAndVersion) {
  // Version and help come back as a ParseExit like the errors do; status 0 and to_stdout are what
  // set them apart.
  const ParseExit version = parse_exit({"--version"});
  EXPECT_EQ(version.text, "tarvik " + std::string(build::version) + "\n");
  EXPECT_TRUE(version.to_stdout);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(parse_exit({"-V"}).text, version.text);

  const ParseExit top = parse_exit({"--help"});
  EXPECT_TRUE(top.to_stdout);
  EXPECT_EQ(top.status, 0);
  // The short and long spellings must give the identical screen, so the fragments below need
  // checking on one of them only.
  EXPECT_EQ(parse_exit({"-h"}).text, top.text);
  EXPECT_EQ(parse_exit({"help"}).text, top.text);
  // Only fragments of the top screen are checked, so a new command or option need not touch this
  // list. The runs of blanks inside them are column padding, though: a longer command or option
  // name can shift the columns and break these strings.
  for (const char* expected :
       {"MS CSP Management CLI — by ", "Usage: tarvik [OPTIONS] <COMMAND>", "customers      Manage customers",
        "diff           Show what changed between two license exports",
        "help           Print this message or the help of the given subcommand(s)",
        "--mode <MODE>      Operating mode: t1 (direct customer) or t2 (reseller/partner) [default: t2] "
        "[possible values: t1, t2]",
        "[default: table] [possible values: table, csv, json, ods, xlsx]", "-V, --version", "\nHomepage: ",
        "--jobs <N>         Requests in flight at once for reports over all customers (1 to 32, or auto: as "
        "many "
        "as the API sustains) [default: 1]\n"}) {
    EXPECT_NE(top.text.find(expected), std::string::npos) << expected << "\nin:\n" << top.text;
  }

  // Every spelling of a subcommand's help gives the same screen, on standard output.
  const ParseExit show = parse_exit({"customers", "show", "--help"});
  // A command without options of its own is short enough to be compared whole, which pins the
  // order of the sections and the blank lines between them.
  EXPECT_EQ(show.text,
            "Show customer details\n\nUsage: tarvik customers show <ID>\n\nArguments:\n  <ID>  Customer "
            "tenant ID\n\n"
            "Options:\n  -h, --help  Print help\n");
  EXPECT_EQ(parse_exit({"help", "customers", "show"}).text, show.text);
  EXPECT_EQ(parse_exit({"customers", "help", "show"}).text, show.text);
  EXPECT_EQ(parse_exit({"customers", "show", "-h"}).status, 0);
  // Help shows the default of a choice as its word, while the parsed command line holds its
  // position, here 2.
  EXPECT_NE(parse_exit({"tree", "--help"})
                .text.find("[default: subscriptions] [possible values: customers, tenants, "
                           "subscriptions]"),
            std::string::npos);
}

TEST(CommandLine, GroupsWithoutSubcommandShowTheirHelpOnStandardError) {
  // The empty list stands for the program started with no words at all, which is treated like a
  // group without a subcommand.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"customers"}, {"subscriptions"}, {"export"}}) {
    const ParseExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_FALSE(exit.to_stdout);
    const std::string help_args = args.empty() ? "--help" : args.front();
    // The same group is asked for its help properly. The two texts must match, while the status
    // and the stream differ: a forgotten subcommand is an error, so a script reading standard
    // output gets nothing.
    auto help = parse(args.empty() ? std::vector<std::string>{"--help"}
                                   : std::vector<std::string>{args[0], "--help"});
    EXPECT_EQ(exit.text, std::get<ParseExit>(help).text) << help_args;
  }
}

// What only a process shows: which stream got what, and the exit status.
TEST(Binary, StreamsAndExitStatuses) {
  using testing::banner;
  using testing::run_binary;
  {
    // The banner goes to standard error even for --version, which keeps standard output to the one
    // line a script would read.
    auto result = run_binary({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tarvik " + std::string(build::version) + "\n");
    EXPECT_EQ(result.err, banner());
  }
  {
    auto result = run_binary({});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The expected screen comes from the in-process parser, so this checks the stream and the
    // banner in front of it without repeating the help text.
    EXPECT_EQ(result.err, banner() + std::get<ParseExit>(parse({"--help"})).text);
  }
  {
    auto result = run_binary({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::get<ParseExit>(parse({"--help"})).text);
    EXPECT_EQ(result.err, banner());
  }
  {
    // Follows a complete usage error, tip included, through the real process: nothing on standard
    // output, and the banner before the message on standard error.
    auto result = run_binary({"customers", "list", "--format", "csv"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              banner() + usage_error("unexpected argument '--format' found", "tarvik customers list",
                                     "run-wide options go before the command: tarvik --format csv "
                                     "customers list"));
  }
  {
    auto result = run_binary({"customers"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, banner() + std::get<ParseExit>(parse({"customers", "--help"})).text);
  }
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// The statuses that are sent again are listed once in the code; the README
// and the man page say them in words and must name the same list.
TEST(RetryableStatuses, HelpReadmeAndManPageNameTheSameList) {
  // The list as a sentence would say it, built from the table so that a changed status makes the
  // documents fail until they are updated.
  std::string in_words;
  for (std::size_t i = 0; i < k_retryable_statuses.size(); ++i) {
    // The separator goes in front of each entry but the first, and the last one gets " or ". Three
    // entries 1, 2, 3 give "1, 2 or 3"; a single entry gets no separator.
    if (i > 0) in_words += i + 1 == k_retryable_statuses.size() ? " or " : ", ";
    in_words += std::to_string(k_retryable_statuses[i]);
  }
  for (const char* document : {"README.md", "man/tarvik.1"}) {
    // A file that cannot be opened gives an empty text, so the search below fails and names the
    // document instead of passing silently.
    std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/" + document);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    // The search is literal: a line break inside the list in either document makes this fail even
    // if the numbers are right.
    EXPECT_NE(text.find("answered " + in_words), std::string::npos) << document;
  }
  // The help is held to the program's own wording of the list, from retryable_statuses_text(), and
  // not to the sentence built above.
  EXPECT_NE(parse_exit({"--help"}).text.find("answered " + retryable_statuses_text() + " or not at all"),
            std::string::npos);
}

// The version is set once, in the build; the README and the man page show
// it wherever they name one.
TEST(Version, ReadmeAndManPageShowTheBuildVersion) {
  // Matches "tarvik 1.2.3", "tarvik_1.2.3" and "tarvik v1.2.3"; the group keeps the digits and
  // dots without the "v", so it can be compared with the build version directly. Other spellings,
  // such as a hyphen before the number, are not seen by this test.
  const std::regex shown(R"(tarvik[ _]v?([0-9]+\.[0-9]+\.[0-9]+))");
  for (const char* document : {"README.md", "man/tarvik.1"}) {
    SCOPED_TRACE(document);
    std::ifstream file(std::string(TARVIK_SOURCE_DIR) + "/" + document);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    int seen = 0;
    // The iterator refers to both text and shown without copying them, so they have to outlive the
    // loop.
    for (std::sregex_iterator it(text.begin(), text.end(), shown), end; it != end; ++it, ++seen)
      EXPECT_EQ((*it)[1].str(), build::version) << (*it)[0].str();
    // Without this a document that names no version, or could not be read, would pass because the
    // loop never ran.
    EXPECT_GT(seen, 0);
  }
}

}  // namespace
}  // namespace tarvik
