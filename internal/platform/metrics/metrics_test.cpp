/*
 * Checks the metrics package end to end: the route patterns that instrumentation labels by,
 * histogram bucketing, request counts through Registry::Instrument and the /metrics Handler, the
 * Requests cell table under concurrent use and when full, stage, counter and pool registrations,
 * and the process figures. Most checks scrape the text exposition and read it back with parse into
 * Samples, so they see what a scraper sees. Each series is looked up by its full text, labels
 * included, in the order the exposition writes them.
 */
#include "internal/platform/metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/metrics/collectors.hpp"
#include "tests/support/call.hpp"

namespace lexgraph::metrics {
namespace {

using namespace std::chrono_literals;

// A scrape's samples by series ("name{labels}"), and the names it declares a type for.
struct Samples {
  // Keyed by everything before a sample line's last space, so labels are part of the key, e.g.
  // lexgraph_db_pool_connections_open{pool="primary"}.
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;

  // An absent series reads as -1, a value no counter or gauge here takes, so an expectation of 0
  // still tells a missing series from an empty one.
  double At(const std::string& series) const {
    auto it = values.find(series);
    return it == values.end() ? -1 : it->second;
  }
  bool Has(const std::string& series) const { return values.contains(series); }
  // The sum over every series of one metric name.
  double Total(const std::string& name) const {
    // Only the bare name or the name followed by '{' match, so a histogram's _count, _sum and
    // _bucket series, whose names run on past the metric name, are not added in.
    double sum = 0;
    for (const auto& [series, v] : values) {
      if (series == name || series.starts_with(name + "{")) sum += v;
    }
    return sum;
  }
};

// Reads the exposition line by line: "# TYPE" lines give a name's type, other comment lines are
// skipped, and each sample line splits at its last space into series and value; a series seen
// twice fails, since each labelled series should be exported once.
Samples parse(const std::string& text) {
  Samples s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ")) {
      // substr(7) drops the seven characters of "# TYPE ", leaving "name type".
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      s.types[name] = type;
      continue;
    }
    if (line.starts_with('#')) continue;
    // Label values may hold spaces, so the value is taken as whatever follows the last one.
    auto space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    EXPECT_FALSE(s.values.contains(line.substr(0, space))) << "repeated series: " << line;
    s.values[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return s;
}

Task<void> answerWith(int status, web::ResponseWriter& w) {
  // Writing no header leaves the status 0, which both the callers here and the request counter
  // read as 200.
  if (status != 0) w.WriteHeader(status);
  co_return;
}

web::Handler answer(int status) {
  return [status](web::Request&, web::ResponseWriter& w) { return answerWith(status, w); };
}

// Notes the route a request was named by, once it is answered.
Task<void> noteRoute(web::Handler next, std::string* seen, web::Request& req, web::ResponseWriter& w) {
  // The route is read after the inner handler has run; for a request no route answered it stays
  // empty, as the cases below expect.
  co_await next(req, w);
  *seen = std::string(req.Route);
}

// The service's shape in small: a route of the root, and mounted ones, one with an id.
web::Router serviceLike() {
  web::Router root;
  // answer(0) writes no status, so this route's requests are counted as 200.
  root.Handle("GET", "/healthz", answer(0));
  auto api = std::make_shared<web::Router>();
  api->Handle("POST", "/", answer(200));
  api->Handle("POST", "/ingest", answer(201));
  api->Handle("GET", "/units/{id}", [](web::Request& req, web::ResponseWriter& w) -> Task<void> {
    // "missing" gives 404, so one route pattern carries two statuses.
    w.WriteHeader(req.Param("id") == "missing" ? 404 : 200);
    co_return;
  });
  // The api's "/" route takes the mount prefix itself as its name, with no trailing slash, as
  // Patterns shows below.
  root.Mount("/api/v1/query", api);
  return root;
}

TEST(RouterPatterns, MountedRoutesAreNamedUnderTheirPrefix) {
  auto root = serviceLike();
  // The root's own route comes first, then mounted ones in the order they were registered.
  EXPECT_EQ(root.Patterns(), (std::vector<std::string>{"/healthz", "/api/v1/query", "/api/v1/query/ingest",
                                                       "/api/v1/query/units/{id}"}));

  // What each request is named by, as the router saw it.
  std::string seen;
  web::Router outer;
  // This middleware wraps the built handler and copies the route name into seen once each request
  // is answered.
  outer.Use({[&seen](web::Handler next) -> web::Handler {
    return [&seen, next = std::move(next)](web::Request& req, web::ResponseWriter& w) {
      return noteRoute(next, &seen, req, w);
    };
  }});
  outer.Handle("GET", "/healthz", answer(0));
  auto api = std::make_shared<web::Router>();
  api->Handle("GET", "/units/{id}", answer(200));
  api->Handle("POST", "/", answer(200));
  auto v1 = std::make_shared<web::Router>();
  v1->Mount("/query", api);  // mounted twice over: both prefixes count
  outer.Mount("/api/v1", v1);
  const auto h = outer.Build();

  // A 405 means the path matched but not the method, and the route is still named; a 404 leaves it
  // empty, as does BREW, a method outside the standard ones.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* route;
  } cases[] = {
      {"GET", "/api/v1/query/units/42", 200, "/api/v1/query/units/{id}"},
      {"POST", "/api/v1/query", 200, "/api/v1/query"},
      {"POST", "/api/v1/query/", 200, "/api/v1/query"},
      {"DELETE", "/api/v1/query/units/42", 405, "/api/v1/query/units/{id}"},
      {"PUT", "/healthz", 405, "/healthz"},
      {"GET", "/healthz", 200, "/healthz"},
      {"GET", "/api/v1/query/units", 404, ""},
      {"GET", "/nowhere", 404, ""},
      {"BREW", "/healthz", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Reset so a request that never reaches the noting middleware shows "<not run>" rather than
    // the previous case's route.
    seen = "<not run>";
    const auto a = testing::Call(h, c.method, c.path);
    // A status of 0 means the handler wrote none, which is answered as 200.
    EXPECT_EQ(a.status == 0 ? 200 : a.status, c.status);
    EXPECT_EQ(seen, c.route);
  }
}

TEST(HistogramTest, EachObservationLandsInTheFirstBucketThatHoldsIt) {
  const double bounds[] = {0.001, 0.01, 0.1};
  Histogram h(bounds);
  // Traced: 0, 1ms and -5ns fall in le=0.001 (3); 1ms+1ns and 10ms in le=0.01 (5 cumulative); 50ms
  // and 100ms in le=0.1 (7); 2s only in +Inf (8).
  const std::chrono::nanoseconds observed[] = {0ns, 1ms, 1ms + 1ns, 10ms, 50ms, 100ms, 2s, -5ns};
  for (auto d : observed) h.Observe(d);
  const auto r = h.Read();
  // le is "less than or equal": a bound's own value is counted in its bucket; a negative
  // time counts as zero.
  EXPECT_EQ(r.cumulative, (std::vector<std::uint64_t>{3, 5, 7, 8}));
  // The sum adds each observation's nanoseconds; 0 and the negative time add nothing.
  EXPECT_NEAR(r.sumSeconds, 0.001 + 0.001000001 + 0.01 + 0.05 + 0.1 + 2, 1e-12);
}

TEST(RequestsTest, CountsByMethodRoutePatternAndStatus) {
  auto registry = std::make_shared<Registry>();
  auto root = serviceLike();
  // /metrics is registered before Instrument, which must follow every route, so scrapes are
  // labelled by their own route too.
  root.Handle("GET", "/metrics", Handler(registry));
  const auto h = registry->Instrument(root);

  testing::Call(h, "GET", "/healthz");
  testing::Call(h, "GET", "/healthz");
  testing::Call(h, "GET", "/api/v1/query/units/1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  testing::Call(h, "GET", "/api/v1/query/units/6fa459ea-ee8a-3ca4-894e-db77e160355e");
  // One pattern, three requests: two UUID ids answered 200 and "missing" answered 404, all under
  // /api/v1/query/units/{id}.
  testing::Call(h, "GET", "/api/v1/query/units/missing");
  testing::Call(h, "POST", "/api/v1/query");
  testing::Call(h, "POST", "/api/v1/query/ingest");
  // DELETE on a POST-only route is answered 405 yet keeps the route's pattern.
  testing::Call(h, "DELETE", "/api/v1/query/ingest");
  // Both unknown paths are counted under route "unmatched", so any number of odd paths makes one
  // series.
  testing::Call(h, "GET", "/nowhere");
  testing::Call(h, "GET", "/nowhere/else");
  // Lowercase "brew" is no standard method name, so it is counted as method "other", route
  // "unmatched", status 405.
  testing::Call(h, "brew", "/healthz");

  const auto scraped = testing::Call(h, "GET", "/metrics");
  EXPECT_EQ(scraped.status == 0 ? 200 : scraped.status, 200);
  EXPECT_EQ(scraped.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto s = parse(scraped.body);

  const std::pair<const char*, double> expected[] = {
      {R"(lexgraph_http_requests_total{method="GET",route="/healthz",status="200"})", 2},
      {R"(lexgraph_http_requests_total{method="GET",route="/api/v1/query/units/{id}",status="200"})", 2},
      {R"(lexgraph_http_requests_total{method="GET",route="/api/v1/query/units/{id}",status="404"})", 1},
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/query",status="200"})", 1},
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/query/ingest",status="201"})", 1},
      {R"(lexgraph_http_requests_total{method="DELETE",route="/api/v1/query/ingest",status="405"})", 1},
      {R"(lexgraph_http_requests_total{method="GET",route="unmatched",status="404"})", 2},
      {R"(lexgraph_http_requests_total{method="other",route="unmatched",status="405"})", 1},
      {R"(lexgraph_http_request_duration_seconds_count{route="/healthz"})", 2},
      {R"(lexgraph_http_request_duration_seconds_count{route="/api/v1/query/units/{id}"})", 3},
      {R"(lexgraph_http_request_duration_seconds_count{route="unmatched"})", 3},
      {R"(lexgraph_http_request_duration_seconds_bucket{route="/healthz",le="+Inf"})", 2},
      // Every route is there from the start, asked for or not.
      {R"(lexgraph_http_request_duration_seconds_count{route="/metrics"})", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(s.At(series), value) << series;
  // The scrape counts requests done before it; nothing else was counted.
  EXPECT_EQ(s.Total("lexgraph_http_requests_total"), 11);
  EXPECT_EQ(s.types.at("lexgraph_http_requests_total"), "counter");
  EXPECT_EQ(s.types.at("lexgraph_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(scraped.body.find("1b4e28ba"), std::string::npos) << "a raw path became a label";

  // The first scrape's own request is counted once it has been answered, so only the second scrape
  // shows it.
  const auto again = parse(testing::Call(h, "GET", "/metrics").body);
  EXPECT_EQ(again.At(R"(lexgraph_http_requests_total{method="GET",route="/metrics",status="200"})"), 1);
}

TEST(RequestsTest, ConcurrentFirstUsesOfACellCountEveryRequest) {
  // Four threads record into one route's table at once, often claiming the same free cell
  // together; no request may be lost and no pair may be split over two series.
  Requests requests({"/r"});
  constexpr int kThreads = 4, kEach = 20000;
  const int statuses[] = {200, 201, 204, 400, 404, 405, 413, 500};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        requests.Record(i % 3 == 0 ? "POST" : "GET", "/r", statuses[i % 8], 1us);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Collect gives the counts family first, then the durations family.
  auto families = requests.Collect();
  ASSERT_EQ(families.size(), 2U);
  double total = 0;
  std::size_t series = 0;
  for (const auto& m : families[0].metric) {
    total += m.counter.value;
    ++series;
  }
  // 4 threads × 20000 requests = 80000.
  EXPECT_EQ(total, kThreads * kEach);
  // i % 3 and i % 8 together: 24 combinations, 16 distinct (method, status) pairs.
  EXPECT_EQ(series, 16U);
}

TEST(RequestsTest, ATableFullOfDistinctStatusesStillCountsEveryRequest) {
  // 3 methods × 50 statuses make 150 distinct (method, status) keys, more than the table's 64
  // cells: the first 64 claim every cell and the other 86 go to the overflow count.
  Requests requests({"/r"});
  int sent = 0;
  for (std::string method : {"GET", "POST", "PUT"}) {
    for (int status = 100; status < 150; ++status) {
      requests.Record(method, "/r", status, 1us);
      ++sent;
    }
  }
  double total = 0;
  double overflow = -1;
  const auto families = requests.Collect();
  for (const auto& m : families[0].metric) {
    total += m.counter.value;
    // label[2] is the status; the overflow series is labelled status "other".
    if (m.label[2].value == "other") overflow = m.counter.value;
  }
  EXPECT_EQ(total, sent);
  EXPECT_EQ(overflow, sent - 64);
}

TEST(RequestsTest, MethodsOutsideTheStandardOnesShareOneLabel) {
  // Matching is exact and case-sensitive: "get" is not GET and shares the label of every unknown
  // name, while TRACE is standard.
  EXPECT_EQ(Requests::MethodIndex("GET"), 0U);
  EXPECT_EQ(Requests::MethodIndex("get"), Requests::MethodIndex("BREW"));
  EXPECT_EQ(Requests::MethodIndex("PROPFIND"), Requests::MethodIndex(""));
  EXPECT_NE(Requests::MethodIndex("TRACE"), Requests::MethodIndex("BREW"));
}

TEST(RegistryTest, StagesCountersAndPools) {
  Registry registry;
  const std::string_view names[] = {"parse", "fetch"};
  auto stages = registry.NewStages("test_stage_duration_seconds", "Stages.", names);
  // 200us is 0.0002 s: within le=0.00025, above le=0.0001.
  stages->Observe(0, 200us);
  stages->Observe(1, 3ms);
  // 3ms first fits le=0.005 and 40ms le=0.05, so fetch's sum is 0.043 s.
  stages->Observe(1, 40ms);
  stages->Observe(7, 1s);  // no such stage: ignored
  auto counter = registry.NewCounter("test_things_total", "Things.");
  counter.Add(3);
  counter.Add(4);
  Counter unregistered;
  unregistered.Add(1);  // counts nowhere, and does not fail
  PoolReading reading{.open = 4, .inUse = 3, .waiting = 2, .droppedBroken = 1};
  // The lambda holds reading by reference, so a change to it shows in the next scrape.
  registry.WatchPool("primary", [&reading] { return reading; });
  // An all-zero reading is still exported, as zeros.
  registry.WatchPool("replica", [] { return PoolReading{}; });

  auto s = parse(registry.Scrape());
  const std::pair<const char*, double> expected[] = {
      {R"(test_stage_duration_seconds_count{stage="parse"})", 1},
      {R"(test_stage_duration_seconds_bucket{stage="parse",le="0.00025"})", 1},
      {R"(test_stage_duration_seconds_bucket{stage="parse",le="0.0001"})", 0},
      {R"(test_stage_duration_seconds_count{stage="fetch"})", 2},
      {R"(test_stage_duration_seconds_bucket{stage="fetch",le="0.005"})", 1},
      {R"(test_stage_duration_seconds_bucket{stage="fetch",le="0.05"})", 2},
      {R"(test_stage_duration_seconds_sum{stage="fetch"})", 0.043},
      {"test_things_total", 7},
      {R"(lexgraph_db_pool_connections_open{pool="primary"})", 4},
      {R"(lexgraph_db_pool_connections_in_use{pool="primary"})", 3},
      {R"(lexgraph_db_pool_waiting_requests{pool="primary"})", 2},
      {R"(lexgraph_db_pool_broken_connections_total{pool="primary"})", 1},
      {R"(lexgraph_db_pool_connections_open{pool="replica"})", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_NEAR(s.At(series), value, 1e-9) << series;
  EXPECT_EQ(s.types.at("test_stage_duration_seconds"), "histogram");
  EXPECT_EQ(s.types.at("lexgraph_db_pool_broken_connections_total"), "counter");
  EXPECT_EQ(s.types.at("lexgraph_db_pool_connections_open"), "gauge");

  // Read at each scrape.
  reading.waiting = 9;
  EXPECT_EQ(parse(registry.Scrape()).At(R"(lexgraph_db_pool_waiting_requests{pool="primary"})"), 9);
}

TEST(RegistryTest, ProcessFiguresAreThisProcesss) {
  auto s = parse(Registry().Scrape());
  const double now = static_cast<double>(std::time(nullptr));
  // The start time must fall within the last hour and not past now, with one second allowed for
  // rounding.
  EXPECT_GT(s.At("process_start_time_seconds"), now - 3600);
  EXPECT_LE(s.At("process_start_time_seconds"), now + 1);
  EXPECT_GT(s.At("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(s.At("process_virtual_memory_bytes"), s.At("process_resident_memory_bytes"));
  EXPECT_GE(s.At("process_cpu_seconds_total"), 0);

  const double fds = s.At("process_open_fds");
  // dup opens one more descriptor, so a scrape while it is open must count exactly one more.
  const int extra = ::dup(STDOUT_FILENO);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(parse(Registry().Scrape()).At("process_open_fds"), fds + 1);
  ::close(extra);
  // The soft limit on descriptors must exceed those in use.
  EXPECT_GT(s.At("process_max_fds"), fds);
}

}  // namespace
}  // namespace lexgraph::metrics
