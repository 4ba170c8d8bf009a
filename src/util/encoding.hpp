#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Returns the bytes in standard Base64 (RFC 4648 alphabet, with padding).
std::string base64_encode(std::string_view bytes);

// Returns the text as application/x-www-form-urlencoded: letters, digits and
// "*-._" stay, a blank becomes "+", every other byte is percent-encoded in
// upper case.
std::string form_encode(std::string_view text);

}  // namespace tarvik
