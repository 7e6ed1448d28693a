// Pattern extraction over one large unit: the time must grow linearly with the text.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/graph/ingestion/patterns.hpp"
#include "internal/platform/text/text.hpp"

namespace {

// Legal-looking text: mostly sentences that hit no pattern, some that hit one.
std::string legalText(std::size_t bytes) {
  // Seven sentences are repeated in order until the text reaches the requested size.
  static const char* kSentences[] = {
      "The provisions of this chapter govern the relations between the parties to a contract of employment. ",
      "Each party acts in good faith and in accordance with the customs of the trade. ",
      "The employer must pay wages in full and on time. ",
      "Smoking is prohibited in the workplace. ",
      "A fine of 5,000,000 VND for late payment of social insurance contributions. ",
      "This law applies to all employers and employees in the territory. ",
      "Nothing in this article limits the rights that other statutes confer upon workers. ",
  };
  std::string out;
  // Each sentence is under 128 bytes, so the last append cannot go past the reserved space and the
  // string never reallocates.
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += kSentences[i % std::size(kSentences)];
  // Cuts the text to exactly the requested size, possibly in the middle of a sentence.
  out.resize(bytes);
  return out;
}

void BM_MatchPatterns(benchmark::State& state) {
  // Lower-casing happens once, outside the timed loop, so only the matching is timed.
  std::string text = lexgraph::text::ToLower(legalText(static_cast<std::size_t>(state.range(0))));
  std::size_t matches = 0;
  for (auto _ : state) {
    auto found = lexgraph::graph::ingestion::matchPatterns(text, "Labour Code");
    // Only the last iteration's count is kept, for the counter below.
    matches = found.size();
    benchmark::DoNotOptimize(found);
  }
  // Throughput is iterations times text size. Similar throughput at both sizes means time grows
  // linearly with the text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["matches"] = static_cast<double>(matches);
}
// The two sizes are 1,048,576 and 4,194,304 bytes.
BENCHMARK(BM_MatchPatterns)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
