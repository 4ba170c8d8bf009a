#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace tarvik {

// How much held text stays in memory unless the run sets another limit.
inline constexpr std::size_t k_held_in_memory = std::size_t{4} << 20;

// Text held back until it may be written, in bounded memory: the first
// `memory_limit` bytes stay in memory, the rest waits in a temporary file
// in `directory` that has no name (nothing is left behind, however the
// process ends).
class HeldText {
 public:
  HeldText(std::filesystem::path directory, std::size_t memory_limit);
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText();

  // Adds `text` after what is held; fails with the cause when the temporary
  // file cannot be created or written, such as "No space left on device".
  std::expected<void, std::string> append(std::string_view text);

  // Writes all that is held to `out`, in order, and lets it go; fails with
  // the cause when the temporary file cannot be read back.
  std::expected<void, std::string> write_to(std::ostream& out);

 private:
  std::expected<void, std::string> open_file();

  std::filesystem::path directory_;
  std::size_t memory_limit_;
  std::string memory_;
  UniqueFd fd_;
};

}  // namespace tarvik
