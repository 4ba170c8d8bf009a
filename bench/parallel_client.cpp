// The client process of parallel_bench: the whole program, through the
// driver's run(), with the Cloud-iQ origin pointed at the benchmark's fake
// server. It links what tarvik links, so that it starts as tarvik does.
//
//   parallel_bench_client [--ca-file <pem>] <dir> <api base> <tarvik arguments...>
//
// runs in <dir> with the credentials set, standard output to <dir>/stdout
// and standard error to <dir>/stderr, and writes the wall seconds of the
// run and its exit status to <dir>/stats. With --ca-file, the client trusts
// the certificates in <pem> instead of libcurl's built-in CA file.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "main/driver.hpp"

int main(int argc, char** argv) {
  tarvik::HttpOptions http;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--ca-file") {
    http.ca_file = argv[2];
    first = 3;
  }
  if (argc < first + 2) {
    std::cerr << "usage: " << argv[0] << " [--ca-file <pem>] <dir> <api base> <tarvik arguments...>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[first];
  std::vector<std::string> args{"tarvik"};
  for (int i = first + 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::istringstream in;
  std::ofstream out(dir / "stdout", std::ios::binary);
  std::ofstream err(dir / "stderr", std::ios::binary);
  tarvik::RunContext context{.args = std::move(args),
                             .env = {{"CRAYON_CLIENT_ID", "client-id"},
                                     {"CRAYON_CLIENT_SECRET", "client-s3cret"},
                                     {"CRAYON_USERNAME", "admin@example.com"},
                                     {"CRAYON_PASSWORD", "pa55word"}},
                             .cwd = dir,
                             .in = in,
                             .out = out,
                             .err = err,
                             .now = [] { return tarvik::bench::bench_now(); },
                             .http = http,
                             .api_base = argv[first + 1]};
  tarvik::keep_freed_memory();
  const auto start = std::chrono::steady_clock::now();
  const int status = tarvik::run(context);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.close();
  err.close();
  std::ofstream(dir / "stats") << wall << ' ' << status << '\n';
  return 0;
}
