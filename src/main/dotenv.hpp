#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/environment.hpp"

namespace tarvik {

// Finds ".env" in `start` or its nearest ancestor that has one; returns its
// path, or nothing when there is none.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Adds the variables of a `.env` text to `env`; variables already set keep
// their values. Lines that do not parse are skipped.
void apply_dotenv(std::string_view text, Environment& env);

// Loads the nearest `.env` from `start` upwards into `env`. Every failure is
// silent: a missing or unreadable file adds nothing.
void load_dotenv(const std::filesystem::path& start, Environment& env);

}  // namespace tarvik
