/*
 * Collects the service's metrics and renders them as Prometheus text. Registry keeps a list of
 * collectors: the client library's registry for plain counters, pool gauges read through
 * callbacks, process figures, and any stage and request collectors added later. Scrape asks each
 * collector for its families in list order and serializes them together. Instrument wraps a
 * router's handler so that every request is timed and recorded by method, route and status.
 * Handler serves the scrape text.
 */
#include "internal/platform/metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

#include "internal/platform/metrics/collectors.hpp"

namespace lexgraph::metrics {
namespace {

using Clock = std::chrono::steady_clock;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Turns one Stages into a single histogram family, with one series per stage labelled by its name.
// The shared pointer keeps the Stages alive for as long as the collector is registered.
class StageCollector : public prometheus::Collectable {
 public:
  StageCollector(std::string name, std::string help, std::shared_ptr<const Stages> stages)
      : name_(std::move(name)), help_(std::move(help)), stages_(std::move(stages)) {}

  std::vector<MetricFamily> Collect() const override {
    MetricFamily f{name_, help_, MetricType::Histogram, {}};
    for (std::size_t i = 0; i < stages_->Names().size(); ++i) {
      f.metric.push_back(HistogramMetric(stages_->Of(i), {{"stage", stages_->Names()[i]}}));
    }
    return {std::move(f)};
  }

 private:
  std::string name_, help_;
  std::shared_ptr<const Stages> stages_;
};

MetricFamily gaugeFamily(std::string name, std::string help) {
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {}};
}

ClientMetric gauge(std::vector<ClientMetric::Label> labels, double v) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

// Timed with the steady clock, so wall-clock adjustments cannot distort durations.
Task<void> observe(Requests& requests, const web::Handler& next, web::Request& req, web::ResponseWriter& w) {
  const auto start = Clock::now();
  try {
    co_await next(req, w);
  } catch (...) {
    // The server answers an escaped exception with a 500 of its own.
    requests.Record(req.Method, req.Route, 500, Clock::now() - start);
    throw;
  }
  requests.Record(req.Method, req.Route, w.Status(), Clock::now() - start);
}

Task<void> scrape(const Registry& registry, web::ResponseWriter& w) {
  w.Header().SetFixed("Content-Type", kContentType);
  w.TakeBody(registry.Scrape());
  co_return;
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), cells_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 2)) {
  boundsNs_.reserve(bounds.size());
  // Bounds are given in seconds and stored as rounded nanoseconds, so 0.005 becomes 5,000,000.
  for (double b : bounds) boundsNs_.push_back(static_cast<std::uint64_t>(std::llround(b * 1e9)));
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  r.cumulative.reserve(boundsNs_.size() + 1);
  std::uint64_t total = 0;
  // A running total over the bucket cells makes each entry cumulative; the final entry is the
  // count of every sample.
  for (std::size_t i = 0; i <= boundsNs_.size(); ++i) {
    // Each cell is loaded on its own, so one reading need not reflect a single instant.
    total += cells_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(total);
  }
  r.sumSeconds = static_cast<double>(cells_[boundsNs_.size() + 1].load(std::memory_order_relaxed)) / 1e9;
  return r;
}

ClientMetric HistogramMetric(const Histogram& h, std::vector<ClientMetric::Label> labels) {
  const auto reading = h.Read();
  ClientMetric m;
  m.label = std::move(labels);
  m.histogram.sample_count = reading.cumulative.back();
  m.histogram.sample_sum = reading.sumSeconds;
  const auto bounds = h.Bounds();
  for (std::size_t i = 0; i < reading.cumulative.size(); ++i) {
    // The last cumulative entry has no bound and becomes the +Inf bucket. Bounds {0.1, 1} give
    // buckets at 0.1, 1 and +Inf.
    const double le = i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back({reading.cumulative[i], le});
  }
  return m;
}

Stages::Stages(std::span<const std::string_view> names, std::span<const double> bounds) {
  for (auto n : names) {
    names_.emplace_back(n);
    // Each stage gets its own histogram, all with the same bounds.
    histograms_.emplace_back(bounds);
  }
}

void Counter::Add(double v) {
  // A Counter without a library counter ignores additions.
  if (c_) c_->Increment(v);
}

struct Registry::Pools : prometheus::Collectable {
  std::vector<std::pair<std::string, std::function<PoolReading()>>> watched;

  std::vector<MetricFamily> Collect() const override {
    auto open = gaugeFamily("lexgraph_db_pool_connections_open",
                            "Connections of the pool that are open: idle, in use or being opened.");
    auto inUse = gaugeFamily("lexgraph_db_pool_connections_in_use", "Connections of the pool leased or being opened.");
    auto waiting = gaugeFamily("lexgraph_db_pool_waiting_requests", "Requests waiting for a connection of the pool.");
    MetricFamily dropped{"lexgraph_db_pool_broken_connections_total",
                         "Connections the pool dropped as broken.",
                         MetricType::Counter,
                         {}};
    // Calls every pool's read function once per scrape and puts the result into all four families
    // under that pool's label.
    for (const auto& [name, read] : watched) {
      const PoolReading r = read();
      open.metric.push_back(gauge({{"pool", name}}, r.open));
      inUse.metric.push_back(gauge({{"pool", name}}, r.inUse));
      waiting.metric.push_back(gauge({{"pool", name}}, r.waiting));
      ClientMetric m;
      m.label = {{"pool", name}};
      m.counter.value = static_cast<double>(r.droppedBroken);
      dropped.metric.push_back(std::move(m));
    }
    return {std::move(open), std::move(inUse), std::move(waiting), std::move(dropped)};
  }
};

Registry::Registry()
    : families_(std::make_shared<prometheus::Registry>()),
      pools_(std::make_shared<Pools>()),
      collectors_{families_, pools_, std::make_shared<Process>()} {}

Registry::~Registry() = default;

Counter Registry::NewCounter(const std::string& name, const std::string& help) {
  // Add with no labels creates the family's single unlabelled series.
  return Counter(prometheus::BuildCounter().Name(name).Help(help).Register(*families_).Add({}));
}

std::shared_ptr<Stages> Registry::NewStages(const std::string& name, const std::string& help,
                                            std::span<const std::string_view> stages) {
  auto s = std::make_shared<Stages>(stages, kDurationBounds);
  collectors_.push_back(std::make_shared<StageCollector>(name, help, s));
  return s;
}

void Registry::WatchPool(std::string name, std::function<PoolReading()> read) {
  pools_->watched.emplace_back(std::move(name), std::move(read));
}

web::Handler Registry::Instrument(const web::Router& router) {
  auto requests = std::make_shared<Requests>(router.Patterns());
  collectors_.push_back(requests);
  // The handler, and with it the table, lives as long as the server's last connection.
  return [requests, next = router.Build()](web::Request& req, web::ResponseWriter& w) {
    return observe(*requests, next, req, w);
  };
}

std::string Registry::Scrape() const {
  std::vector<MetricFamily> all;
  for (const auto& c : collectors_) {
    auto families = c->Collect();
    // Moves each collector's families into one list, since the serializer takes them together.
    all.insert(all.end(), std::make_move_iterator(families.begin()), std::make_move_iterator(families.end()));
  }
  return prometheus::TextSerializer().Serialize(all);
}

web::Handler Handler(std::shared_ptr<const Registry> registry) {
  // The captured pointer keeps the registry alive as long as the handler exists.
  return [registry = std::move(registry)](web::Request&, web::ResponseWriter& w) { return scrape(*registry, w); };
}

}  // namespace lexgraph::metrics
