#pragma once

#include <string>

namespace tarvik {

// Returns the text for an errno value, such as "Permission denied".
std::string errno_text(int code);

}  // namespace tarvik
