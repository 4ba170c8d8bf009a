// The tarvik of the recipe test (tests/run_recipes.sh): the program as
// `main` runs it, but with its Cloud-iQ origin taken from
// TARVIK_RECIPE_API, the sample API that the test starts on loopback.
// It is built with the tests only and never installed; the tarvik program
// keeps its origin from the build.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "main/driver.hpp"
#include "util/signal_handler.hpp"

extern char** environ;

int main(int argc, char** argv) {
  const char* api = std::getenv("TARVIK_RECIPE_API");
  if (api == nullptr || std::string_view(api).rfind("http://127.0.0.1:", 0) != 0) {
    std::cerr << "recipe_tarvik: TARVIK_RECIPE_API must name the sample API on 127.0.0.1\n";
    return 1;
  }
  tarvik::install_signal_handler();
  tarvik::RunContext context{
      .args = {argv, argv + argc},
      .env = {},
      .cwd = {},
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .terminal_fd = isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
      .err_is_terminal = isatty(STDERR_FILENO) == 1,
      .out_is_terminal = isatty(STDOUT_FILENO) == 1,
      .now = [] { return std::chrono::system_clock::now(); },
      .http = tarvik::HttpOptions(),
      .api_base = api,
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string_view::npos)
      context.env.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  std::error_code ec;
  context.cwd = std::filesystem::current_path(ec);
  return tarvik::run(context);
}
