#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "report/change_run.hpp"
#include "util/environment.hpp"

namespace tarvik {

// Returns where the journal of changes goes by default:
// $XDG_STATE_HOME/tarvik/changes.jsonl when that variable holds an absolute
// path, else ~/.local/state/tarvik/changes.jsonl; fails with the line to
// print when HOME is not set either.
std::expected<std::filesystem::path, std::string> default_journal(const Environment& env);

// Opens the journal for appending: `named` (taken from `cwd` when
// relative, its folder as it is), else the default one, whose folders are
// made 0700 where missing. A new journal is created 0600. Fails with
// "Cannot open the journal {path}: {reason}".
std::expected<std::unique_ptr<Journal>, std::string> open_journal(const Environment& env,
                                                                  const std::filesystem::path& cwd,
                                                                  const std::optional<std::string>& named);

}  // namespace tarvik
