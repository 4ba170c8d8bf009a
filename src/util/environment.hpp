#pragma once

#include <map>
#include <string>

namespace tarvik {

// The process environment as the run sees it: the variables it started with,
// plus those a `.env` file added. Passed in so tests can pin it.
using Environment = std::map<std::string, std::string, std::less<>>;

}  // namespace tarvik
