#pragma once

#include <string>

#include "cli/arg_parser.hpp"

namespace tarvik {

// The shells a completion script can be made for.
enum class Shell { Bash, Zsh, Fish };

// Returns a script that teaches `shell` to complete the command line of
// `top`: its commands and subcommands, their options, the values of every
// choice, and file names for path options. Cannot fail.
std::string completion_script(const CommandSpec& top, Shell shell);

}  // namespace tarvik
