// The tarvik of the recipe test (tests/run_recipes.sh): the program as
// `main` runs it, but with its Cloud-iQ origin taken from
// TARVIK_RECIPE_API, the sample API that the test starts on loopback.
// It is built with the tests only and never installed; the tarvik program
// keeps its origin from the build.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "main/driver.hpp"
#include "util/signal_handler.hpp"

int main(int argc, char** argv) {
  const char* api = std::getenv("TARVIK_RECIPE_API");
  if (api == nullptr || std::string_view(api).rfind("http://127.0.0.1:", 0) != 0) {
    std::cerr << "recipe_tarvik: TARVIK_RECIPE_API must name the sample API on 127.0.0.1\n";
    return 1;
  }
  tarvik::install_signal_handler();
  tarvik::RunContext context = tarvik::process_context(argc, argv);
  context.api_base = api;
  return tarvik::run(context);
}
