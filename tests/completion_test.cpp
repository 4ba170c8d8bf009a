#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "harness.hpp"
#include "report/output_format.hpp"

extern char** environ;

namespace tarvik {
namespace {

using testing::banner;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// Runs `argv` (looked up in PATH) in `dir` and returns its exit status and
// standard output and error; status -1 when it cannot be started.
testing::RunResult run_program(const std::vector<std::string>& argv, const TempDir& dir) {
  const auto out_path = dir.path() / ".stdout";
  const auto err_path = dir.path() / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::vector<std::string> text = argv;
  std::vector<char*> pointers;
  for (auto& arg : text) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  testing::RunResult result;
  pid_t pid = 0;
  if (posix_spawnp(&pid, text.front().c_str(), &actions, nullptr, pointers.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = dir.read(".stdout");
    result.err = dir.read(".stderr");
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// Returns whether the program can be found in PATH.
bool installed(const std::string& program) {
  TempDir dir;
  return run_program({"sh", "-c", "command -v " + program}, dir).status == 0;
}

// Returns the lines of the text, sorted: bash lists file names in directory
// order and shows every list sorted anyway.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string script(const std::string& shell) {
  const auto result = run_tarvik(Invocation{.args = {"completion", shell}});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// The scripts are screens of the command line: they need no credentials, no
// prompt and no network, like the help.
TEST(Completion, ScriptsArePrintedWithoutSigningIn) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const auto result = run_tarvik(Invocation{.args = {"completion", shell}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, banner());
    EXPECT_NE(result.out.find("no-auto-renew"), std::string::npos) << shell;
  }
  EXPECT_TRUE(script("zsh").starts_with("#compdef tarvik\n"));

  const auto unknown = run_tarvik(Invocation{.args = {"completion", "tcsh"}});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            banner() +
                "error: invalid value 'tcsh' for '<SHELL>' [possible values: bash, zsh, fish]\n\n"
                "Usage: tarvik completion <SHELL>\n\nFor more information, try '--help'.\n");
}

// Completes the words in a real bash with nothing but the script loaded and
// prints the candidates, one a line.
TEST(Completion, BashCompletesCommandsOptionsAndValues) {
  TempDir dir;
  dir.write("tarvik.bash", script("bash"));
  dir.write("report.csv", "");
  dir.write("reports/old.csv", "");
  struct Case {
    std::string words;  // as bash splits the line; the last one is being completed
    std::string candidates;
  };
  // The commands under a path and the format words, as the command table
  // and the format table give them: a new command or format needs no
  // change here.
  const auto commands_under = [](std::string_view path) {
    std::string names;
    for (const CommandRow& row : command_table()) {
      std::string_view rest = row.path;
      if (!path.empty()) {
        if (!rest.starts_with(std::string(path) + " ")) continue;
        rest.remove_prefix(path.size() + 1);
      }
      if (rest.find(' ') == std::string_view::npos) names += std::string(rest) + "\n";
    }
    return names + "help\n";
  };
  std::string format_words;
  for (const FormatSpec& format : k_formats) format_words += std::string(format.word) + "\n";
  const std::vector<Case> cases = {
      {"tarvik sub", "subscriptions\n"},
      {"tarvik ''", commands_under("")},
      {"tarvik diff rep", "report.csv\nreports\n"},
      {"tarvik diff report.csv reports/", "reports/old.csv\n"},
      {"tarvik diff --", "--exit-status\n--help\n"},
      {"tarvik --format ''", format_words},
      {"tarvik --format = j", "json\n"},
      {"tarvik --jobs a", "auto\n"},
      {"tarvik --org a", "all\n"},
      {"tarvik --mode t2 --format csv cu", "customers\n"},
      {"tarvik subscriptions expiring --st", "--status\n"},
      {"tarvik subscriptions expiring --status active,s", "active,suspended\n"},
      {"tarvik subscriptions expiring --days 7 --status ''",
       "active\nsuspended\ndeleted\ndisabled\ncancelled\nconverted\nexpired\npending\nunknown\n"},
      {"tarvik subscriptions ''", commands_under("subscriptions")},
      {"tarvik subscriptions renew-with 5 --term ''", "P1M\nP1Y\nP3Y\n"},
      {"tarvik subscriptions renew-with 5 --billing a", "annual\n"},
      {"tarvik apply --", "--dry-run\n--yes\n--journal\n--exit-status\n--help\n"},
      {"tarvik subscriptions cancellable --", "--hours\n--exit-status\n--full\n--help\n"},
      {"tarvik tree --depth ''", "customers\ntenants\nsubscriptions\n"},
      {"tarvik --org 7 organizations l", "list\n"},
      {"tarvik export licenses --", "--full\n--help\n"},
      {"tarvik completion ''", "bash\nzsh\nfish\n"},
      {"tarvik completion bash ''", ""},
      {"tarvik --out rep", "report.csv\nreports\n"},
      {"tarvik --out reports/", "reports/old.csv\n"},
      {"tarvik customers show --", "--help\n"},
  };
  for (const auto& c : cases) {
    const std::string line = "source ./tarvik.bash; COMP_WORDS=(" + c.words +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarvik; "
                             "(( ${#COMPREPLY[@]} == 0 )) || printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto result = run_program({"bash", "--norc", "--noprofile", "-c", line}, dir);
    EXPECT_EQ(result.status, 0) << c.words << "\n" << result.err;
    EXPECT_EQ(sorted_lines(result.out), sorted_lines(c.candidates)) << c.words;
    EXPECT_EQ(result.err, "") << c.words;
  }
}

// Completes a line in a real zsh, as typed at its prompt with TAB, and
// returns the line after the completion.
constexpr auto k_zsh_driver = R"(
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT=''; fpath=($PWD \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'show-buffer() { print -r -- "<BUF""FER:$BUFFER>"; BUFFER=; }; zle -N show-buffer; bindkey "^X" show-buffer'
for line in "$@"; do
  zpty -w -n z "$line"$'\t\C-x'
  zpty -r -m z out '*<BUFFER:*>*'
  print -r -- "${${out##*<BUFFER:}%%>*}"
done
zpty -d z
)";

// Each shell the program ships a script for completes a line in a real
// shell with nothing but that script loaded.
TEST(Completion, ZshAndFishCompleteInARealShell) {
  struct Case {
    std::string line;
    std::string completed;
  };
  const std::vector<Case> cases = {
      {"tarvik sub", "tarvik subscriptions "},
      {"tarvik --format j", "tarvik --format json "},
      {"tarvik subscriptions exp", "tarvik subscriptions expiring "},
      {"tarvik tree --depth t", "tarvik tree --depth tenants "},
  };
  const bool have_zsh = installed("zsh");
  const bool have_fish = installed("fish");
  EXPECT_TRUE(have_zsh) << "zsh is not installed; scripts/install-deps.sh installs it";
  EXPECT_TRUE(have_fish) << "fish is not installed; scripts/install-deps.sh installs it";
  TempDir dir;
  dir.write("_tarvik", script("zsh"));
  dir.write("tarvik.fish", script("fish"));
  std::vector<std::string> zsh = {"timeout", "60", "zsh", "-f", "-c", k_zsh_driver, "zsh"};
  std::string expected;
  for (const Case& c : cases) {
    zsh.push_back(c.line);
    expected += c.completed + "\n";
  }
  if (have_zsh) {
    const auto result = run_program(zsh, dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
  }
  if (have_fish) {
    for (const Case& c : cases) {
      // fish prints each candidate with its description after a TAB.
      const auto result = run_program(
          {"fish", "--no-config", "-c", "source ./tarvik.fish; complete -C '" + c.line + "'"}, dir);
      EXPECT_EQ(result.status, 0) << result.err;
      const std::string candidate = result.out.substr(0, result.out.find_first_of("\t\n"));
      EXPECT_EQ(c.line.substr(0, c.line.rfind(' ') + 1) + candidate + " ", c.completed) << result.out;
    }
  }
}

// The shells check the syntax of their script.
TEST(Completion, ScriptsParseInTheirShells) {
  struct Case {
    std::string shell;
    std::vector<std::string> check;
  };
  const std::vector<Case> cases = {
      {"bash", {"bash", "-n", "script"}},
      {"zsh", {"zsh", "-n", "script"}},
      {"fish", {"fish", "--no-execute", "script"}},
  };
  for (const auto& c : cases) {
    if (!installed(c.shell)) {
      ADD_FAILURE() << c.shell << " is not installed; scripts/install-deps.sh installs it";
      continue;
    }
    TempDir dir;
    dir.write("script", script(c.shell));
    const auto result = run_program(c.check, dir);
    EXPECT_EQ(result.status, 0) << c.shell << ":\n" << result.err;
    EXPECT_EQ(result.err, "") << c.shell;
  }
}

}  // namespace
}  // namespace tarvik
