/*
 * Counts HTTP requests by route pattern, method and status, and times them per route, without
 * locks. Each pattern given at construction gets a Slot, with slot 0 for requests no route
 * answered, holding a 64-cell open-addressed table whose cells are claimed by compare-and-swap and
 * never freed, an overflow count and a duration histogram. Record picks the slot, packs method and
 * status into one key and counts it; Collect decodes each used cell back into a labelled counter
 * series and adds one histogram series per route.
 */
#include <algorithm>
#include <string>

#include "internal/platform/metrics/collectors.hpp"

namespace lexgraph::metrics {
namespace {

// The standard methods, the commonest first, then the label of every other.
constexpr std::array<std::string_view, 10> kMethods = {"GET",   "POST",   "HEAD",  "OPTIONS", "PUT",
                                                       "PATCH", "DELETE", "TRACE", "CONNECT", "other"};

// Ten bits hold statuses up to 1023; they are clamped to 999.
constexpr std::uint32_t kStatusBits = 10;

std::uint32_t cellKey(std::size_t method, int status) {
  // A handler that wrote nothing is answered 200.
  if (status == 0) status = 200;
  const auto s = static_cast<std::uint32_t>(std::clamp(status, 0, 999));
  // The method is stored plus one so no key is 0, the value that marks a free cell: GET (index 0)
  // with 200 gives (1 << 10) | 200 = 1224.
  return (static_cast<std::uint32_t>(method + 1) << kStatusBits) | s;
}

}  // namespace

std::size_t Requests::MethodIndex(std::string_view method) {
  // Only the nine standard names are compared; any other name, "other" included, maps to the last
  // index.
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

Requests::Requests(const std::vector<std::string>& patterns) {
  // Slot 0 takes requests that matched no route, and a repeated pattern keeps its first slot; each
  // Slot lives on the heap, so the pointers in byPattern_ stay valid as slots_ grows.
  slots_.push_back(std::make_unique<Slot>(std::string(kUnmatched)));
  for (const auto& p : patterns) {
    if (byPattern_.contains(p)) continue;
    slots_.push_back(std::make_unique<Slot>(p));
    byPattern_.emplace(slots_.back()->pattern, slots_.back().get());
  }
}

void Requests::count(Slot& s, std::uint32_t key) {
  // Fibonacci hashing: the keys differ in their low bits.
  std::size_t i = (key * 0x9E3779B1U) >> (32 - 6);
  static_assert(kCells == 64);
  // Cells are never freed, so a key once placed stays on its own probe path and a later search
  // finds it before any free cell; two threads with one key can't end up in two cells.
  for (std::size_t probes = 0; probes < kCells; ++probes, i = (i + 1) % kCells) {
    Cell& c = s.cells[i];
    std::uint32_t k = c.key.load(std::memory_order_acquire);
    // A free cell goes to the first request that claims it; another that loses the race
    // sees the winner's key and shares the cell when it is its own.
    if (k == 0 && c.key.compare_exchange_strong(k, key, std::memory_order_acq_rel)) k = key;
    if (k == key) {
      c.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // All 64 cells hold other keys.
  s.overflow.fetch_add(1, std::memory_order_relaxed);
}

void Requests::Record(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed) {
  // A request with no route name, or with one not given at construction, counts as unmatched.
  Slot* slot = slots_.front().get();
  if (!route.empty()) {
    if (auto it = byPattern_.find(route); it != byPattern_.end()) slot = it->second;
  }
  count(*slot, cellKey(MethodIndex(method), status));
  slot->duration.Observe(elapsed);
}

std::vector<prometheus::MetricFamily> Requests::Collect() const {
  prometheus::MetricFamily counts{"lexgraph_http_requests_total",
                                  "HTTP requests by method, route pattern and status; route=\"unmatched\" when no "
                                  "route answered.",
                                  prometheus::MetricType::Counter,
                                  {}};
  prometheus::MetricFamily durations{
      "lexgraph_http_request_duration_seconds",
      "Time from a request reaching the handlers, its body read, to its answer being ready, by route pattern.",
      prometheus::MetricType::Histogram,
      {}};
  auto add = [&counts](const std::string& route, std::string method, std::string status, std::uint64_t n) {
    prometheus::ClientMetric m;
    m.label = {{"method", std::move(method)}, {"route", route}, {"status", std::move(status)}};
    m.counter.value = static_cast<double>(n);
    counts.metric.push_back(std::move(m));
  };
  for (const auto& slot : slots_) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> used;
    for (const auto& c : slot->cells) {
      const std::uint32_t key = c.key.load(std::memory_order_acquire);
      // A cell may be claimed but not yet counted, which gives a series of 0.
      if (key != 0) used.emplace_back(key, c.count.load(std::memory_order_relaxed));
    }
    // Sorting by key orders the series by method index, then by status.
    std::sort(used.begin(), used.end());
    for (const auto& [key, n] : used) {
      const std::size_t method = (key >> kStatusBits) - 1;
      add(slot->pattern, std::string(kMethods[method]), std::to_string(key & ((1U << kStatusBits) - 1)), n);
    }
    // Overflow is exported only when nonzero, with method and status both "other".
    if (const auto lost = slot->overflow.load(std::memory_order_relaxed)) add(slot->pattern, "other", "other", lost);
    // Every route gets a duration series, even one never requested.
    durations.metric.push_back(HistogramMetric(slot->duration, {{"route", slot->pattern}}));
  }
  return {std::move(counts), std::move(durations)};
}

}  // namespace lexgraph::metrics
