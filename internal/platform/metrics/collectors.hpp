#pragma once
// The collectors behind Registry: request counts and durations by route, the process's
// own figures, and the helpers that turn our atomics into the client library's families.
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/metrics/metrics.hpp"

namespace lexgraph::metrics {

// h as one histogram metric with the given labels.
prometheus::ClientMetric HistogramMetric(const Histogram& h, std::vector<prometheus::ClientMetric::Label> labels);

// Requests by method, route and status, and their durations by route. The routes are
// fixed at construction; a request finds its route's slot by the pattern it names.
class Requests : public prometheus::Collectable {
 public:
  explicit Requests(const std::vector<std::string>& patterns);

  void Record(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed);
  std::vector<prometheus::MetricFamily> Collect() const override;

  // The method label: the standard methods as they are, anything else as "other", so
  // that clients cannot mint series.
  static std::size_t MethodIndex(std::string_view method);

 private:
  // Counts by (method, status), each claimed by its first request: an insert-only table
  // with open addressing, so that no request takes a lock. Keys are never 0.
  static constexpr std::size_t kCells = 64;
  struct Cell {
    std::atomic<std::uint32_t> key{0};
    std::atomic<std::uint64_t> count{0};
  };
  struct Slot {
    explicit Slot(std::string p) : pattern(std::move(p)) {}
    std::string pattern;
    Histogram duration;
    std::array<Cell, kCells> cells;
    // Requests whose (method, status) found the table full; shown as status "other".
    std::atomic<std::uint64_t> overflow{0};
  };

  static void count(Slot& s, std::uint32_t key);

  std::vector<std::unique_ptr<Slot>> slots_;  // the unmatched slot first
  std::unordered_map<std::string_view, Slot*> byPattern_;
};

// Resident memory, open and maximum file descriptors, CPU time and start time, read from
// /proc when collected.
class Process : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace lexgraph::metrics
