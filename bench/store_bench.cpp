// One candidate search and one star search through the Repository, against a loaded
// database (BENCH_DATABASE_URL), for a term (BENCH_TERM).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/repository.hpp"
#include "internal/platform/core/asio.hpp"
#include "tests/support/pool.hpp"

namespace {

using namespace lexgraph;
using graph::repository::QueryStar;

// Both benchmarks share this loop, pool, repository and term. The repository is optional because
// it can only be built from the pool after the pool is open.
struct Store {
  asio::io_context ioc;
  std::shared_ptr<db::Pool> pool;
  std::optional<graph::repository::Repository> repo;
  std::string term;

  Store() {
    const char* url = std::getenv("BENCH_DATABASE_URL");
    const char* t = std::getenv("BENCH_TERM");
    // Both variables are required, and the error names them together.
    if (!url || !t) throw std::runtime_error("set BENCH_DATABASE_URL and BENCH_TERM");
    term = t;
    pool = testing::OpenPool(ioc, url);
    repo.emplace(*pool);
  }
};

// As a function-local static, it is built on first use. The database opens only when a benchmark
// runs, and both benchmarks share one connection.
Store& store() {
  static Store s;
  return s;
}

void BM_FindConceptCandidates(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    auto r = testing::RunSync(s.ioc, s.repo->FindConceptCandidates(Ctx{}, *s.pool, s.term));
    // SkipWithError marks the run as failed, and the benchmark loop ends at its next check.
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindConceptCandidates)->Unit(benchmark::kMillisecond);

void BM_FindTriplesByStar(benchmark::State& state) {
  auto& s = store();
  // The candidate search runs once, untimed, only to build the star.
  auto found = testing::RunSync(s.ioc, s.repo->FindConceptCandidates(Ctx{}, *s.pool, s.term));
  // Covers both a failed search and a search that gives no candidate list.
  if (!found || !*found) {
    state.SkipWithError("the term finds no concept");
    return;
  }
  // The star that concepts alone give first: three subjects, every object.
  QueryStar star;
  // With seven candidates, the subjects are the first three and the objects the first five. A
  // candidate can appear in both lists.
  for (auto& c : **found) {
    if (star.SubjectCandidates.size() < 3) star.SubjectCandidates.push_back(c);
    if (star.ObjectCandidates.size() < 5) star.ObjectCandidates.push_back(c);
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = testing::RunSync(s.ioc, s.repo->FindTriplesByStar(Ctx{}, *s.pool, star));
    if (!r) state.SkipWithError(r.error().message().c_str());
    // This holds the last iteration's row count, or zero if the search failed or returned nothing.
    rows = r && *r ? (*r)->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FindTriplesByStar)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
