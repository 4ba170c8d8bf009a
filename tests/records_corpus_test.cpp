#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/record_reader.hpp"
#include "api/records.hpp"
#include "sample_api/sample_data.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<fs::path> corpus_files() {
  const fs::path dir = fs::path(TARVIK_SOURCE_DIR) / "tests" / "corpus" / "records";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// Replays the fuzzing seed corpus: every file, through every reader, must give
// a record or a positioned parse error.
TEST(RecordsCorpus, EveryFileReadsOrFailsWithAPosition) {
  const std::vector<fs::path> files = corpus_files();
  for (const fs::path& path : files) {
    const std::string body = read_file(path);
    const auto check = [&](const auto& result) {
      if (!result) {
        EXPECT_GE(result.error().line, 1u) << path;
        EXPECT_LE(result.error().column, body.size()) << path;
      }
    };
#define TARVIK_CHECK(Record) check(read_record<Record>(body));
    TARVIK_BODY_RECORDS(TARVIK_CHECK)
#undef TARVIK_CHECK
  }
  EXPECT_FALSE(files.empty()) << "no corpus files";
}

// The bodies the sample API serves: the organizations, each organization's
// customers, each customer alone, each customer's subscriptions as a page
// and each alone.
std::vector<std::string> sample_bodies() {
  const std::string text =
      read_file(fs::path(TARVIK_SOURCE_DIR) / "tools" / "sample_api" / "sample-data.json");
  const auto data = sample::read_sample_data(text, std::chrono::sys_days{std::chrono::year{2025} / 6 / 1});
  EXPECT_TRUE(data.has_value()) << data.error();
  if (!data) return {};
  const auto page = [](const std::vector<std::string>& items) {
    std::string body = R"({"Items":[)";
    for (std::size_t i = 0; i < items.size(); ++i) body += (i == 0 ? "" : ",") + items[i];
    return body + R"(],"TotalHits":)" + std::to_string(items.size()) + "}";
  };
  std::vector<std::string> bodies{page(data->organizations)};
  for (const auto& [organization, customers] : data->customers) {
    bodies.push_back(page(customers));
    bodies.insert(bodies.end(), customers.begin(), customers.end());
  }
  for (const auto& [customer, subscriptions] : data->subscriptions) {
    bodies.push_back(page(subscriptions));
    bodies.insert(bodies.end(), subscriptions.begin(), subscriptions.end());
  }
  return bodies;
}

// Returns whether the fast path took the body as a `Record`; when it did,
// the JSON reader alone must read it to the same value in every field.
template <class Record>
bool fast_path_agrees(const std::string& body, const std::string& name) {
  Record fast;
  if (!read_body_fast(body, fast)) return false;
  Record slow;
  const auto error = read_body_with_reader(body, slow);
  EXPECT_FALSE(error) << name << ": the fast path read what the reader refuses: " << error->text();
  EXPECT_EQ(fields_text(fast), fields_text(slow)) << name;
  return true;
}

std::size_t fast_reads(const std::string& body, const std::string& name) {
  std::size_t reads = 0;
#define TARVIK_AGREES(Record) reads += fast_path_agrees<Record>(body, name) ? 1 : 0;
  TARVIK_BODY_RECORDS(TARVIK_AGREES)
#undef TARVIK_AGREES
  return reads;
}

// Whatever simdjson's path reads, from the corpus and from the sample
// API's pages, the JSON reader reads the same, field by field.
TEST(RecordsCorpus, FastPathAndReaderAgreeOnEveryField) {
  if (!has_fast_reader()) GTEST_SKIP() << "built without simdjson";
  std::size_t corpus_reads = 0;
  for (const fs::path& path : corpus_files()) corpus_reads += fast_reads(read_file(path), path.filename());
  EXPECT_GT(corpus_reads, 10u);

  const std::vector<std::string> bodies = sample_bodies();
  std::size_t sample_reads = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    sample_reads += fast_reads(bodies[i], "sample body " + std::to_string(i + 1));
  }
  // Every sample page is the API's own shape: the fast path takes each as
  // the record it is (and an organizations page also as a customers one).
  EXPECT_GE(sample_reads, bodies.size());
}

// Zero prices, however written, stay on the fast path; only a body that
// holds the number -0, whose sign simdjson's integer drops, is left to the
// reader, which keeps it.
TEST(RecordsCorpus, OnlyNegativeZeroLeavesTheFastPath) {
  if (!has_fast_reader()) GTEST_SKIP() << "built without simdjson";
  struct Case {
    const char* body;
    bool fast;
  };
  const Case cases[] = {
      {R"({"Items":[{"Id":1,"SalesPrice":0}],"TotalHits":1})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":0.0},{"Id":2,"SalesPrice":0e3}],"TotalHits":2})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":-0.0},{"Id":2,"SalesPrice":-1e-400}],"TotalHits":2})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":5e-324,"Name":"-0"}],"TotalHits":1})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":0,"Name":"a-0 b"}],"TotalHits":1})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":0,"Name":"a \"-0 b"}],"TotalHits":1})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":0,"Extra":[1e-0, 2]}],"TotalHits":1})", true},
      {R"({"Items":[{"Id":1,"SalesPrice":-0}],"TotalHits":1})", false},
      {R"({"Items":[{"Id":1,"SalesPrice":0,"Extra":-0}],"TotalHits":1})", false},
  };
  for (const Case& c : cases) {
    SubscriptionCollection fast;
    EXPECT_EQ(read_body_fast(c.body, fast), c.fast) << c.body;
    fast_reads(c.body, c.body);
  }
  const auto negative =
      read_record<SubscriptionCollection>(R"({"Items":[{"Id":1,"SalesPrice":-0}],"TotalHits":1})");
  ASSERT_TRUE(negative.has_value());
  ASSERT_TRUE(negative->items.at(0).sales_price.has_value());
  EXPECT_TRUE(std::signbit(*negative->items.at(0).sales_price));
}

}  // namespace
}  // namespace tarvik
