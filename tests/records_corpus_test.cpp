#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/records.hpp"

namespace tarvik {
namespace {

// Replays the fuzzing seed corpus: every file, through every reader, must give
// a record or a positioned parse error.
TEST(RecordsCorpus, EveryFileReadsOrFailsWithAPosition) {
  const std::filesystem::path dir = std::filesystem::path(TARVIK_SOURCE_DIR) / "tests" / "corpus" / "records";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string body = bytes.str();
    const auto check = [&](const auto& result) {
      if (!result) {
        EXPECT_GE(result.error().line, 1u) << entry.path();
        EXPECT_LE(result.error().column, body.size()) << entry.path();
      }
    };
    check(read_record<OrganizationCollection>(body));
    check(read_record<CustomerTenantCollection>(body));
    check(read_record<SubscriptionCollection>(body));
    check(read_record<CustomerTenant>(body));
    check(read_record<TokenResponse>(body));
    ++files;
  }
  EXPECT_GT(files, 0u) << "no corpus files in " << dir;
}

}  // namespace
}  // namespace tarvik
