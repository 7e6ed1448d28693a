#pragma once
// Prometheus metrics: a registry of the client library's families and our own collectors,
// what requests record (atomic adds only: every labelled child is resolved at start-up),
// and the text exposition a scrape reads.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/web/http.hpp"
#include "internal/platform/web/router.hpp"

namespace prometheus {
class Collectable;
class Counter;
class Registry;
}  // namespace prometheus

namespace lexgraph::metrics {

// Bucket bounds of the duration histograms, in seconds: from a health check's few
// microseconds to an ingest of a large document.
inline constexpr std::array<double, 17> kDurationBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// The route label of requests no route answered: 404s, unknown methods, CORS preflights.
inline constexpr std::string_view kUnmatched = "unmatched";

// A histogram whose Observe is two relaxed atomic adds: the client library's own takes a
// mutex for every observation.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds = kDurationBounds);

  void Observe(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    std::size_t i = 0;
    while (i < boundsNs_.size() && ns > boundsNs_[i]) ++i;
    cells_[i].fetch_add(1, std::memory_order_relaxed);
    cells_[boundsNs_.size() + 1].fetch_add(ns, std::memory_order_relaxed);
  }

  struct Reading {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (the count)
    double sumSeconds = 0;
  };
  // Taken while others observe: each bucket is exact, the sum may be a step behind.
  Reading Read() const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> boundsNs_;
  // A count per bucket (not cumulative; the last is past every bound), then the sum in
  // nanoseconds.
  std::unique_ptr<std::atomic<std::uint64_t>[]> cells_;
};

// The stage histograms of one pipeline, labelled stage, by the index of the stage's name.
class Stages {
 public:
  Stages(std::span<const std::string_view> names, std::span<const double> bounds);
  void Observe(std::size_t stage, std::chrono::nanoseconds d) {
    if (stage < histograms_.size()) histograms_[stage].Observe(d);
  }
  const std::vector<std::string>& Names() const { return names_; }
  const Histogram& Of(std::size_t stage) const { return histograms_[stage]; }

 private:
  std::vector<std::string> names_;
  std::vector<Histogram> histograms_;
};

// A counter resolved at start-up; adding is an atomic update. One made by default counts
// nothing.
class Counter {
 public:
  Counter() = default;
  explicit Counter(prometheus::Counter& c) : c_(&c) {}
  void Add(double v);

 private:
  prometheus::Counter* c_ = nullptr;
};

// What a connection pool reports when scraped.
struct PoolReading {
  int open = 0;
  int inUse = 0;
  int waiting = 0;
  std::uint64_t droppedBroken = 0;
};

// Everything is registered at start-up, before the server runs; scrapes may then come at
// any time, from any thread.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter NewCounter(const std::string& name, const std::string& help);
  std::shared_ptr<Stages> NewStages(const std::string& name, const std::string& help,
                                    std::span<const std::string_view> stages);
  // A pool's gauges (open, in use, waiting) and its count of connections dropped as broken,
  // labelled pool="<name>"; read is called at each scrape.
  void WatchPool(std::string name, std::function<PoolReading()> read);
  // The router's chain, with each request counted by method, route pattern and status and
  // timed by route pattern. Once per registry, after every route is registered.
  web::Handler Instrument(const web::Router& router);

  // The text exposition of every metric, process metrics included.
  std::string Scrape() const;

 private:
  struct Pools;
  std::shared_ptr<prometheus::Registry> families_;
  std::shared_ptr<Pools> pools_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors_;
};

// The Content-Type of a scrape: the text exposition format.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// GET /metrics.
web::Handler Handler(std::shared_ptr<const Registry> registry);

}  // namespace lexgraph::metrics
