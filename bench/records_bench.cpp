// Reading one page of 100 subscriptions into records, beside a plain
// nlohmann-json parse of the same body into a document and, where Debian's
// libsimdjson-dev is installed, a simdjson parse into its document: the
// least a fast path in front of the reader would cost before it fills a
// single record.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/record_reader.hpp"
#include "api/records.hpp"

#ifdef TARVIK_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// A page as the subscriptions listing sends it: PascalCase keys, compact,
// with members and nested objects that the records do not keep, and the
// shapes partners' pages have: 7 in 100 free (a price of 0.0), nulls where
// a field has no value, empty texts. With `integer_zero`, one of the free
// ones is written 0, which costs the fast path a look for the number -0.
std::string subscription_page(bool integer_zero = false) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({
        {"Id", 900000 + i},
        {"Name", "Microsoft 365 Business Premium " + n},
        {"PublisherSubscriptionId", "5c1f2d3e-4b5a-6978-8a9b-0c1d2e3f4a" + std::to_string(10 + i)},
        {"Quantity", 5 + i % 40},
        {"Status", 1 + i % 3},
        {"StartDate", "2024-0" + std::to_string(1 + i % 9) + "-15T00:00:00+00:00"},
        {"EndDate", "2025-0" + std::to_string(1 + i % 9) + "-14T00:00:00+00:00"},
        {"CommitmentEndDate",
         i % 8 == 5 ? nlohmann::json(nullptr)
                    : nlohmann::json("2025-0" + std::to_string(1 + i % 9) + "-14T23:59:59+00:00")},
        {"TermDuration", i % 2 == 0 ? "P1Y" : "P1M"},
        {"BillingCycle", 1 + i % 2},
        {"IsTrial", i % 17 == 0},
        {"AutoRenewEnabled", i % 5 != 0},
        {"SalesPrice", i % 15 != 7               ? nlohmann::json(18.7 + i * 0.25)
                       : integer_zero && i == 22 ? nlohmann::json(0)
                                                 : nlohmann::json(0.0)},
        {"CurrencyCode", "EUR"},
        {"Product",
         {{"Id", 3000 + i % 12},
          {"PartNumber", "CFQ7TTC0LCHC:000" + std::to_string(i % 10)},
          {"ItemLegalName", "Microsoft 365 Business Premium (NCE)"},
          {"ItemName", i % 20 == 3 ? "" : "M365 Business Premium"}}},
        {"CustomerTenant",
         {{"Id", 41000 + i / 4},
          {"PublisherCustomerId", "a1b2c3d4-e5f6-4789-9abc-def0123456" + std::to_string(10 + i / 4)},
          {"Name", "Customer " + std::to_string(i / 4) + " GmbH"}}},
        {"Publisher", {{"Id", 2}, {"Name", "Microsoft"}}},
        {"Organization", {{"Id", 1234}, {"Name", "Example Partner AB"}}},
        {"Tags", nlohmann::json::array({"nce", "monthly"})},
        {"AddOns", nlohmann::json::array()},
        {"ExternalId", nullptr},
        {"Created", "2024-01-15T09:12:33.123+00:00"},
    });
  }
  return nlohmann::json{{"Items", items}, {"TotalHits", 100}}.dump();
}

// Built on the first call and kept, so both benchmarks read identical bytes. Each calls it before
// its loop, which keeps the building out of the measured time.
const std::string& page() {
  static const std::string body = subscription_page();
  return body;
}

const std::string& page_with_integer_zero() {
  static const std::string body = subscription_page(true);
  return body;
}

void BM_ReadSubscriptionPage(benchmark::State& state) {
  const std::string& body = page();
  for (auto _ : state) {
    auto records = tarvik::read_record<tarvik::SubscriptionCollection>(body);
    if (!records || records->items.size() != 100) state.SkipWithError("page did not read");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadSubscriptionPage);

// simdjson's path alone: fails when it declines the page, which would
// leave every page of this shape to be read twice.
void read_fast_path(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    tarvik::SubscriptionCollection records;
    if (!tarvik::read_body_fast(body, records) || records.items.size() != 100) {
      state.SkipWithError(tarvik::has_fast_reader() ? "the fast path declined the page"
                                                    : "built without simdjson");
      break;
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
void BM_ReadSubscriptionPageFastPath(benchmark::State& state) { read_fast_path(state, page()); }
BENCHMARK(BM_ReadSubscriptionPageFastPath);
// The same page with one price written 0.
void BM_ReadSubscriptionPageFastPathIntegerZero(benchmark::State& state) {
  read_fast_path(state, page_with_integer_zero());
}
BENCHMARK(BM_ReadSubscriptionPageFastPathIntegerZero);

// The JSON reader alone, as without simdjson in the build.
void BM_ReadSubscriptionPageWithReader(benchmark::State& state) {
  const std::string& body = page();
  for (auto _ : state) {
    tarvik::SubscriptionCollection records;
    if (tarvik::read_body_with_reader(body, records) || records.items.size() != 100) {
      state.SkipWithError("page did not read");
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadSubscriptionPageWithReader);

void BM_NlohmannParsePage(benchmark::State& state) {
  const std::string& body = page();
  for (auto _ : state) {
    auto document = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_NlohmannParsePage);

#ifdef TARVIK_BENCH_SIMDJSON
void BM_SimdjsonParsePage(benchmark::State& state) {
  const simdjson::padded_string body(page());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element document;
    if (parser.parse(body).get(document) != simdjson::SUCCESS) state.SkipWithError("page did not parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page().size()));
}
BENCHMARK(BM_SimdjsonParsePage);

// The parse and a walk that copies out every text and number, as filling
// the records would.
void BM_SimdjsonWalkPage(benchmark::State& state) {
  const simdjson::padded_string body(page());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element document;
    if (parser.parse(body).get(document) != simdjson::SUCCESS) state.SkipWithError("page did not parse");
    std::size_t total = 0;
    for (simdjson::dom::element item : document["Items"].get_array()) {
      for (simdjson::dom::key_value_pair member : item.get_object()) {
        std::string_view text;
        if (member.value.get_string().get(text) == simdjson::SUCCESS) {
          std::string copy(text);
          total += copy.size();
        } else {
          total += member.key.size();
        }
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page().size()));
}
BENCHMARK(BM_SimdjsonWalkPage);
#endif

}  // namespace
