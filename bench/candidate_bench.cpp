// Candidate searches per term against a loaded database (BENCH_DATABASE_URL): through the
// Repository (the tiered statements), and the same terms through the statements as first
// written, both sent unnamed and planned per run. Prints the median and p99 of every
// (term, run) in milliseconds.
//
//   candidate_bench TERM...   (RUNS: runs per term, default 5; REFERENCE_RUNS: runs of the
//                              statements as first written, default RUNS, 0 to skip them)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/graph/repository/repository.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/text/text.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/reference_statements.hpp"

namespace {

using namespace lexgraph;
using Clock = std::chrono::steady_clock;

constexpr db::Statement kQuotedConcepts = db::Statement::PlannedPerRun(testing::kReferenceConcepts);
constexpr db::Statement kQuotedRelations = db::Statement::PlannedPerRun(testing::kReferenceRelations);

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

struct Samples {
  std::vector<double> ms;
  void print(const char* what) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
      return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("%-22s median %9.3f ms   p99 %9.3f ms   (%zu runs)\n", what, at(0.5), at(0.99), ms.size());
  }
};

template <class T>
double timed(asio::io_context& ioc, Task<Result<T>> task) {
  auto start = Clock::now();
  auto r = testing::RunSync(ioc, std::move(task));
  if (!r) throw std::runtime_error(r.error().message());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int run(int argc, char** argv) {
  const char* url = std::getenv("BENCH_DATABASE_URL");
  if (!url || argc < 2) {
    std::fprintf(stderr, "usage: BENCH_DATABASE_URL=... candidate_bench TERM...\n");
    return 2;
  }
  const int runs = envInt("RUNS", 5), referenceRuns = envInt("REFERENCE_RUNS", runs);
  asio::io_context ioc;
  auto pool = testing::OpenPool(ioc, url);
  graph::repository::Repository repo(*pool);
  Samples tiered, quoted, tieredRelations, quotedRelations;
  for (int i = 1; i < argc; ++i) {
    const std::string term = argv[i];
    const std::string normalised = text::ToLower(text::TrimSpace(term));
    for (int run = 0; run < runs; ++run) {
      tiered.ms.push_back(timed(ioc, repo.FindConceptCandidates(Ctx{}, *pool, term)));
      tieredRelations.ms.push_back(timed(ioc, repo.FindRelationCandidates(Ctx{}, *pool, term)));
    }
    for (int run = 0; run < referenceRuns; ++run) {
      quoted.ms.push_back(timed(ioc, pool->Query(Ctx{}, kQuotedConcepts, db::Params().Text(normalised))));
      quotedRelations.ms.push_back(timed(ioc, pool->Query(Ctx{}, kQuotedRelations, db::Params().Text(normalised))));
    }
  }
  tiered.print("concepts, tiered");
  quoted.print("concepts, as first");
  tieredRelations.print("relations, tiered");
  quotedRelations.print("relations, as first");
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "candidate_bench: %s\n", e.what());
    return 1;
  }
}
