/*
 * Looks up errno messages through the standard library's generic error category.
 */
#include "util/errno_text.hpp"

#include <system_error>

namespace tarvik {

std::string errno_text(int code) { return std::generic_category().message(code); }

}  // namespace tarvik
