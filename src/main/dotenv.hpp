#pragma once

#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.hpp"

namespace tarvik {

// Adds the variables of a `.env` text to `env` and returns the names it
// added; variables already set keep their values. Lines that do not parse
// are skipped; a UTF-8 byte-order mark at the start is not part of the
// first line.
std::vector<std::string> apply_dotenv(std::string_view text, Environment& env);

// Loads the nearest usable `.env` from `start` upwards into `env`. A file
// that another user owns (one of root's is fine), that every user may
// write to, or that is larger than 1 MiB is ignored with a line on
// `warnings`; an unreadable one is passed over silently. Either way the
// search goes on upwards. A file that does not parse adds what it can.
// Returns the names of the variables the file added.
std::vector<std::string> load_dotenv(const std::filesystem::path& start, Environment& env, uid_t user,
                                     std::ostream& warnings);

}  // namespace tarvik
