// Stands in for libFuzzer where there is none (a g++ build): feeds each file
// named on the command line, and each file in a directory named there, to
// the fuzz target once. Builds every target with the program's own compiler
// and warnings, and replays a corpus or a crash file without clang.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path given = argv[i];
    std::error_code ec;
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(given, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(given, ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(given);
    }
    for (const auto& input : inputs) {
      if (replay(input))
        ++replayed;
      else
        ++failed;
    }
  }
  std::fprintf(stderr, "replayed %zu input(s)\n", replayed);
  return failed == 0 ? 0 : 1;
}
