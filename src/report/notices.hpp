#pragma once

#include <string>

#include "api/request_engine.hpp"

namespace tarvik {

// Returns the line for the error stream of a notice of the API layer, with
// its line break; its API texts pass through terminal_safe (and the
// failure through one_line_safe):
// "  ↻ Retrying customer Contoso (7) in 2s (1/3): HTTP 503 ...", or
// "  ⚠ The customer listing holds customer 486 twice; it is reported once",
// a subscription listing naming its customer, "3 times" and so on for more.
std::string notice_line(const ApiNotice& notice);

}  // namespace tarvik
