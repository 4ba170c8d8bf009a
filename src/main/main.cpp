#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "main/driver.hpp"
#include "util/temp_file.hpp"

extern char** environ;

int main(int argc, char** argv) {
  tarvik::remove_temp_files_on_signals();
  tarvik::RunContext context{
      .args = {argv, argv + argc},
      .env = {},
      .cwd = {},
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .terminal_fd = isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
      .now = [] { return std::chrono::system_clock::now(); },
      .http = {},
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos) context.env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  std::error_code ec;
  context.cwd = std::filesystem::current_path(ec);
  return tarvik::run(context);
}
