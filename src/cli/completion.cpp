/*
 * Turns a command tree into the text of a completion script for bash, zsh or fish. The entry point
 * at the end picks one of three builders, and each first flattens the tree into a list of commands
 * with their full paths. Those paths are the state the generated scripts run on: the script keeps
 * the path reached so far and looks up "path word" to decide what a word means. The helpers in
 * between choose the words to offer and quote them for the shell at hand. The list points into the
 * tree, so the tree has to stay unchanged while a script is built.
 */
#include "cli/completion.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "util/join.hpp"

// The scripts all work alike: they walk the words before the cursor through
// the command tree, skipping the value after each option that takes one, and
// then offer what the command reached accepts next. Walking the words
// ourselves, rather than leaning on a shell's completion library, keeps the
// bash script working in a plain bash without bash-completion installed.

namespace tarvik {
namespace {

// A word the completion offers, with the help that zsh and fish show beside it.
struct Word {
  // The bash script and zsh's option-value and positional lists are built by joining words with
  // spaces, without quotes, so an offered word has to be a single plain shell word. Help texts are
  // quoted and may hold spaces.
  std::string text;
  std::string help;
};

// One command of the tree, named by its path from the program down.
struct Node {
  std::string path;  // "tarvik subscriptions expiring"
  const CommandSpec* declared;
};

// Lists a command before its subcommands, depth first. The stored address is that of the element
// in the tree, which is why the loop takes references: a copy would leave the node dangling.
void collect(const CommandSpec& declared, const std::string& path, std::vector<Node>& nodes) {
  nodes.push_back(Node{path, &declared});
  for (const auto& sub : declared.subcommands) collect(sub, path + " " + sub.name, nodes);
}

std::vector<Node> nodes_of(const CommandSpec& top) {
  std::vector<Node> nodes;
  collect(top, top.name, nodes);
  return nodes;
}

// Tells whether the word after this argument belongs to it. If a flag counted here, the generated
// walk would swallow the word that follows it, perhaps a subcommand.
bool takes_value(const ArgSpec& arg) { return !arg.positional() && arg.kind != ValueKind::Flag; }

std::vector<Word> subcommand_words(const CommandSpec& declared) {
  std::vector<Word> words;
  for (const auto& sub : declared.subcommands) words.push_back(Word{sub.name, sub.about});
  // "help" is offered only beside real subcommands, so an empty result tells the bash and zsh
  // builders to look at positionals instead. As "help" is no node unless declared, the walk stays
  // at the same command after it, and the subcommands are offered again as its argument.
  if (!words.empty()) words.push_back(Word{"help", std::string(k_help_command_about)});
  return words;
}

std::vector<Word> option_words(const CommandSpec& declared) {
  std::vector<Word> words;
  for (const auto& arg : declared.args) {
    if (!arg.positional()) words.push_back(Word{std::string(arg.long_name), std::string(arg.help)});
  }
  // Help and version are not read from the declared arguments, so they are added here; version
  // only where the command has one.
  words.push_back(Word{"--help", std::string(k_help_option_about)});
  words.push_back(Word{"-h", std::string(k_help_option_about)});
  if (!declared.version.empty()) {
    words.push_back(Word{"--version", std::string(k_version_option_about)});
    words.push_back(Word{"-V", std::string(k_version_option_about)});
  }
  return words;
}

// The positionals of a command that have choices or are file paths, by
// their position.
std::vector<std::pair<std::size_t, const ArgSpec*>> positional_choices(const CommandSpec& declared) {
  std::vector<std::pair<std::size_t, const ArgSpec*>> found;
  std::size_t position = 0;
  for (const auto& arg : declared.args) {
    if (!arg.positional()) continue;
    if (!arg.choices.empty() || arg.kind == ValueKind::Path) found.emplace_back(position, &arg);
    // Positionals without choices are counted too, to keep the numbers equal to the count the
    // scripts make. A free-text argument followed by a path yields just the path, at position 1.
    ++position;
  }
  return found;
}

std::string joined(const std::vector<std::string_view>& words) { return join(words, " "); }

std::string joined_texts(const std::vector<Word>& words) {
  // The views point into `words`, which outlives the join; the result is a string of its own.
  std::vector<std::string_view> texts;
  for (const auto& word : words) texts.push_back(word.text);
  return joined(texts);
}

// Returns the text between single quotes for bash and zsh.
std::string sh_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes here, so the quote is closed, an escaped one
      // added and the quoting reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Returns the text between single quotes for fish.
std::string fish_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Fish does read a backslash inside single quotes, so both the quote and the backslash itself
    // need one: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Returns "name:help" for zsh's _describe, whose names must not hold a colon.
std::string zsh_described(const Word& word) {
  std::string entry;
  for (const char c : word.text) {
    // The separator is the first colon without a backslash, so only the name needs escaping and
    // the help may hold colons as it is.
    if (c == ':') entry += '\\';
    entry += c;
  }
  return sh_quoted(entry + ":" + word.help);
}

// The case patterns ("tarvik --format") of every option that takes a value,
// as the word walks of bash and zsh match them.
std::vector<std::string> value_option_patterns(const std::vector<Node>& nodes) {
  std::vector<std::string> patterns;
  for (const auto& node : nodes) {
    for (const auto& arg : node.declared->args) {
      // The double quotes make the space part of the pattern. Since the path is included, an
      // option is recognized only at the command that declares it, and the same name may be a flag
      // elsewhere.
      if (takes_value(arg)) patterns.push_back("\"" + node.path + " " + std::string(arg.long_name) + "\"");
    }
  }
  return patterns;
}

// Returns the bash completion script for `top`. Long because it is the
// script's text, written out in the order the shell reads it.
std::string bash_script(const CommandSpec& top) {
  const std::vector<Node> nodes = nodes_of(top);
  const std::string& name = top.name;
  std::string s = "# bash completion for " + name + ", made by `" + name + " completion bash`.\n\n";

  // The generated function reads `cur` from its caller, as bash lets a called function see the
  // caller's locals. For a list typed as "a,b,c" the prefix is "a,b,": only "c" is matched, and -P
  // puts the prefix back so that the earlier items are kept.
  s += "# Completes the current word from the words given; after -l, as the next item\n"
       "# of a comma-separated list.\n"
       "_" +
       name +
       "_words() {\n"
       "    local prefix=\n"
       "    if [[ $1 == -l ]]; then\n"
       "        shift\n"
       "        [[ $cur == *,* ]] && prefix=${cur%,*},\n"
       "    fi\n"
       "    mapfile -t COMPREPLY < <(compgen -P \"$prefix\" -W \"$*\" -- \"${cur#\"$prefix\"}\")\n"
       "}\n\n";
  // Uses bash-completion's _filedir when it is loaded and compgen otherwise. The `filenames`
  // option makes bash treat the results as files, for example by adding a slash to directories.
  s += "# Completes the current word as a file name.\n"
       "_" +
       name +
       "_files() {\n"
       "    if declare -F _filedir >/dev/null; then\n"
       "        _filedir\n"
       "    else\n"
       "        compopt -o filenames 2>/dev/null\n"
       "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
       "    fi\n"
       "}\n\n";

  // Bash by default splits "--format=csv" into three words, so a lone "=" leaves the option
  // pending and the word after it clears it. `positionals` is declared an integer because += on a
  // plain variable would append the digit instead of adding.
  s += "_" + name +
       "() {\n"
       "    local cur=${COMP_WORDS[COMP_CWORD]} command=" +
       name +
       " option= word i\n"
       "    local -i positionals=0\n"
       "    COMPREPLY=()\n"
       "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "        word=${COMP_WORDS[i]}\n"
       "        if [[ -n $option ]]; then\n"
       "            [[ $word == = ]] || option=\n"
       "            continue\n"
       "        fi\n"
       "        case \"$command $word\" in\n";
  // The first matching case wins, so these patterns and the subcommands have to come before the
  // catch-all, which counts any word without a leading dash as a positional.
  for (const auto& pattern : value_option_patterns(nodes)) {
    s += "            " + pattern + ") option=$word ;;\n";
  }
  for (const auto& node : nodes) {
    for (const auto& sub : node.declared->subcommands) {
      // The count restarts at a subcommand because positions are numbered within the command
      // reached.
      s += "            \"" + node.path + " " + sub.name + "\")\n                command=\"" + node.path +
           " " + sub.name + "\" positionals=0 ;;\n";
    }
  }
  // After the loop, an option still pending means the cursor is on its value. Right after
  // "--format=" the current word is "=" itself; it is emptied so that all choices match.
  s += "            *)\n"
       "                [[ $word == -* ]] || positionals+=1 ;;\n"
       "        esac\n"
       "    done\n"
       "    if [[ -n $option ]]; then\n"
       "        [[ $cur == = ]] && cur=\n"
       "        case \"$command $option\" in\n";
  for (const auto& node : nodes) {
    for (const auto& arg : node.declared->args) {
      if (!takes_value(arg)) continue;
      const std::string pattern = "            \"" + node.path + " " + std::string(arg.long_name) + "\") ";
      if (arg.kind == ValueKind::Path) {
        s += pattern + "_" + name + "_files ;;\n";
      } else if (arg.kind == ValueKind::ChoiceList) {
        s += pattern + "_" + name + "_words -l " + joined(arg.choices) + " ;;\n";
      } else if (!arg.choices.empty()) {
        s += pattern + "_" + name + "_words " + joined(arg.choices) + " ;;\n";
      }
    }
  }
  // Returning here keeps options and subcommands from being offered as an option's value.
  s += "        esac\n"
       "        return 0\n"
       "    fi\n"
       "    if [[ $cur == -* ]]; then\n"
       "        case $command in\n";
  for (const auto& node : nodes) {
    s += "            \"" + node.path + "\") _" + name + "_words " +
         joined_texts(option_words(*node.declared)) + " ;;\n";
  }
  s += "        esac\n"
       "        return 0\n"
       "    fi\n"
       "    case $command in\n";
  for (const auto& node : nodes) {
    const std::vector<Word> subs = subcommand_words(*node.declared);
    if (!subs.empty()) {
      s += "        \"" + node.path + "\") _" + name + "_words " + joined_texts(subs) + " ;;\n";
      // A command with subcommands offers those alone; its positionals, if it has some, are not
      // completed.
      continue;
    }
    const auto choices = positional_choices(*node.declared);
    if (choices.empty()) continue;
    s += "        \"" + node.path + "\")\n            case $positionals in\n";
    for (const auto& [position, arg] : choices) {
      s += "                " + std::to_string(position) + ") _" + name +
           (arg->kind == ValueKind::Path ? "_files" : "_words " + joined(arg->choices)) + " ;;\n";
    }
    s += "            esac ;;\n";
  }
  s += "    esac\n"
       "    return 0\n"
       "}\n\n"
       "complete -F _" +
       name + " " + name + "\n";
  return s;
}

// Returns the zsh completion script for `top`. Long because it is the
// script's text, written out in the order the shell reads it.
std::string zsh_script(const CommandSpec& top) {
  const std::vector<Node> nodes = nodes_of(top);
  const std::string& name = top.name;
  // The #compdef tag has to be the first line, where zsh's compinit looks for it.
  std::string s =
      "#compdef " + name + "\n# zsh completion for " + name + ", made by `" + name + " completion zsh`.\n\n";
  // Zsh counts words from 1 and the program is the first, so the walk starts at 2. It keeps
  // "--format=csv" as one word, which starts with a dash and so changes neither the command nor
  // the count.
  s += "_" + name +
       "() {\n"
       "  local command=" +
       name +
       " option= word cur=${words[CURRENT]}\n"
       "  local -i i positionals=0\n"
       "  local -a entries\n"
       "  for ((i = 2; i < CURRENT; i++)); do\n"
       "    word=${words[i]}\n"
       "    if [[ -n $option ]]; then\n"
       "      option=\n"
       "      continue\n"
       "    fi\n"
       "    case \"$command $word\" in\n";
  for (const auto& pattern : value_option_patterns(nodes)) {
    s += "      (" + pattern + ") option=$word ;;\n";
  }
  for (const auto& node : nodes) {
    for (const auto& sub : node.declared->subcommands) {
      s += "      (\"" + node.path + " " + sub.name + "\")\n        command=\"" + node.path + " " + sub.name +
           "\" positionals=0 ;;\n";
    }
  }
  // With the cursor in "--format=cs", the option is taken from before the "=", and compset sets
  // that part aside so that only "cs" is matched against the choices.
  s += "      (*)\n"
       "        [[ $word == -* ]] || positionals+=1 ;;\n"
       "    esac\n"
       "  done\n"
       "  if [[ -z $option && $cur == --*=* ]]; then\n"
       "    option=${cur%%=*}\n"
       "    compset -P '*='\n"
       "  fi\n"
       "  if [[ -n $option ]]; then\n"
       "    case \"$command $option\" in\n";
  for (const auto& node : nodes) {
    for (const auto& arg : node.declared->args) {
      if (!takes_value(arg)) continue;
      const std::string pattern = "      (\"" + node.path + " " + std::string(arg.long_name) + "\") ";
      if (arg.kind == ValueKind::Path) {
        s += pattern + "_files ;;\n";
      } else if (arg.kind == ValueKind::ChoiceList) {
        // compset sets aside the items up to the last comma. The added comma invites another item,
        // and -q removes it again when a space is typed.
        s += pattern + "compset -P '*,'; compadd -q -S , -- " + joined(arg.choices) + " ;;\n";
      } else if (!arg.choices.empty()) {
        s += pattern + "compadd -- " + joined(arg.choices) + " ;;\n";
      }
    }
  }
  s += "    esac\n"
       "    return\n"
       "  fi\n"
       "  if [[ $cur == -* ]]; then\n"
       "    case $command in\n";
  for (const auto& node : nodes) {
    s += "      (\"" + node.path + "\")\n        entries=(";
    const std::vector<Word> options = option_words(*node.declared);
    for (std::size_t i = 0; i < options.size(); ++i) {
      s += (i == 0 ? "" : "\n          ") + zsh_described(options[i]);
    }
    s += ") ;;\n";
  }
  s += "    esac\n"
       "    _describe -t options option entries\n"
       "    return\n"
       "  fi\n"
       "  case $command in\n";
  for (const auto& node : nodes) {
    const std::vector<Word> subs = subcommand_words(*node.declared);
    if (!subs.empty()) {
      s += "    (\"" + node.path + "\")\n      entries=(";
      for (std::size_t i = 0; i < subs.size(); ++i)
        s += (i == 0 ? "" : "\n        ") + zsh_described(subs[i]);
      s += ")\n      _describe -t commands command entries ;;\n";
      continue;
    }
    const auto choices = positional_choices(*node.declared);
    if (choices.empty()) continue;
    s += "    (\"" + node.path + "\")\n      case $positionals in\n";
    for (const auto& [position, arg] : choices) {
      s += "        (" + std::to_string(position) + ") " +
           (arg->kind == ValueKind::Path ? "_files" : "compadd -- " + joined(arg->choices)) + " ;;\n";
    }
    s += "      esac ;;\n";
  }
  // Loaded from fpath, the file itself runs as the completion function, so it must call the
  // function it has just defined to answer the first request. When sourced, it registers that
  // function instead.
  s += "  esac\n"
       "}\n\n"
       "if [[ $funcstack[1] == _" +
       name +
       " ]]; then\n"
       "  _" +
       name +
       " \"$@\"\n"
       "else\n"
       "  compdef _" +
       name + " " + name +
       "\n"
       "fi\n";
  return s;
}

// Returns the fish completion script for `top`. Long because it is the
// script's text, written out in the order the shell reads it.
std::string fish_script(const CommandSpec& top) {
  const std::vector<Node> nodes = nodes_of(top);
  const std::string& name = top.name;
  std::string s = "# fish completion for " + name + ", made by `" + name + " completion fish`.\n\n";
  // `commandline -opc` gives the words before the cursor without the one being typed, and the
  // program name is dropped from them. Positionals are not counted in this walk.
  s += "# Prints the command that the words before the cursor have reached.\n"
       "function __" +
       name +
       "_command\n"
       "    set -l tokens (commandline -opc)\n"
       "    set -e tokens[1]\n"
       "    set -l command " +
       name +
       "\n"
       "    set -l option\n"
       "    for word in $tokens\n"
       "        if test -n \"$option\"\n"
       "            set option\n"
       "            continue\n"
       "        end\n"
       "        switch \"$command $word\"\n";
  std::vector<std::string> patterns;
  for (const auto& node : nodes) {
    for (const auto& arg : node.declared->args) {
      if (takes_value(arg)) patterns.push_back(fish_quoted(node.path + " " + std::string(arg.long_name)));
    }
  }
  // All patterns share one case, as the action is the same; without a value-taking option the case
  // is left out, for it would have no pattern.
  if (!patterns.empty()) {
    s += "            case";
    for (const auto& pattern : patterns) s += " " + pattern;
    s += "\n                set option $word\n";
  }
  for (const auto& node : nodes) {
    for (const auto& sub : node.declared->subcommands) {
      const std::string path = node.path + " " + sub.name;
      s += "            case " + fish_quoted(path) + "\n                set command " + fish_quoted(path) +
           "\n";
    }
  }
  // Fish matches candidates against the whole word, so each has to repeat the items already typed:
  // after "a,b" the prefix is "a,". The final -f turns file names off by default, and -F below
  // turns them on where a path is expected.
  s += "        end\n"
       "    end\n"
       "    echo $command\n"
       "end\n\n"
       "# Tells whether the words before the cursor have reached the command given.\n"
       "function __" +
       name +
       "_at\n"
       "    test (__" +
       name +
       "_command) = \"$argv\"\n"
       "end\n\n"
       "# Prints the words, each after the items of the comma-separated list typed so far.\n"
       "function __" +
       name +
       "_list\n"
       "    set -l prefix (string replace -r '[^,]*$' '' -- (commandline -ct))\n"
       "    for word in $argv\n"
       "        echo \"$prefix$word\"\n"
       "    end\n"
       "end\n\n"
       "complete -c " +
       name + " -f\n";
  for (const auto& node : nodes) {
    // The path is quoted inside a condition that is quoted again, which is why fish_quoted must
    // escape the inner quotes.
    const std::string at =
        "complete -c " + name + " -n " + fish_quoted("__" + name + "_at '" + node.path + "'");
    for (const auto& sub : subcommand_words(*node.declared)) {
      s += at + " -a " + fish_quoted(sub.text) + " -d " + fish_quoted(sub.help) + "\n";
    }
    for (const auto& [position, arg] : positional_choices(*node.declared)) {
      if (arg->kind == ValueKind::Path) {
        if (position == 0) s += at + " -F\n";  // fish tells no positions apart: files for all
      } else if (position == 0) {
        s += at + " -a " + fish_quoted(joined(arg->choices)) + "\n";
      }
    }
    for (const auto& arg : node.declared->args) {
      if (arg.positional()) continue;
      // Fish wants the name without its two leading dashes; substr throws if the name is shorter
      // than that.
      std::string line = at + " -l " + std::string(arg.long_name.substr(2));
      if (arg.kind == ValueKind::Path) {
        line += " -r -F";
      } else if (arg.kind == ValueKind::ChoiceList) {
        // Being quoted, the command substitution runs when completion is asked for, not when the
        // script loads, and so sees the list as typed.
        line += " -x -a " + fish_quoted("(__" + name + "_list " + joined(arg.choices) + ")");
      } else if (!arg.choices.empty()) {
        line += " -x -a " + fish_quoted(joined(arg.choices));
      } else if (takes_value(arg)) {
        // -x still marks a free-text option as taking a value, so fish offers neither files nor
        // other words for it. A flag gets no such mark.
        line += " -x";
      }
      s += line + " -d " + fish_quoted(arg.help) + "\n";
    }
    s += at + " -s h -l help -d " + fish_quoted(k_help_option_about) + "\n";
    if (!node.declared->version.empty())
      s += at + " -s V -l version -d " + fish_quoted(k_version_option_about) + "\n";
  }
  return s;
}

}  // namespace

std::string completion_script(const CommandSpec& top, Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return bash_script(top);
    case Shell::Zsh:
      return zsh_script(top);
    case Shell::Fish:
      return fish_script(top);
  }
  // Reached only by a value outside the three shells, which yields an empty script. Without a
  // default case, compilers can warn when the enum gains a shell that has no builder.
  return {};
}

}  // namespace tarvik
