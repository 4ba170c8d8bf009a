#pragma once

#include <string>

namespace tarvik {

// Returns the status with its IANA reason phrase, such as "404 Not Found",
// or "599 <unknown status code>" for a code without one.
std::string status_text(long status);

}  // namespace tarvik
