// GET /metrics through the real lexgraph binary: requests counted by route pattern, ingest
// counters, stage histograms, pool and process figures, and a scrape promtool accepts.
#include <rapidjson/document.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/pgtest.hpp"
#include "tests/support/request_log.hpp"
#include "tests/support/service_process.hpp"

namespace lexgraph {
namespace {

using namespace std::chrono_literals;
using testing::AwaitReady;
using testing::ServiceProcess;
using testing::client::Conn;
using testing::client::FreePort;
using testing::client::Response;

// The connection string is computed on the first call and then reused by every test in this
// binary. Each test starts its own service process, but all of them point at this one database, so
// rows written by one test are still there in the next.
const std::string& database() {
  static const std::string conninfo = testing::FreshDatabase("metrics_e2e");
  return conninfo;
}

// One coded unit, which yields a triple.
constexpr std::string_view kDocument = R"({"document": {"title": "Wages Act", "type": "act", "number": "7",
    "year": 2020}, "units": [{"level": "article", "code": "1", "text": "The employer must pay wages on time.",
    "order_index": 1}, {"level": "article", "code": "2", "text": "Wages are paid in money.", "order_index": 2}]})";

// A scrape's samples by series ("name{labels}").
std::map<std::string, double> samples(const std::string& text) {
  // Keys are the whole series text and values are the parsed numbers. A repeated series keeps the
  // last value seen.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Comment lines such as HELP and TYPE carry no sample, and neither do blank lines.
    if (line.empty() || line.starts_with('#')) continue;
    // The line is split at its last space, so a label value that contains spaces stays inside the
    // key. For example, `lexgraph_ingested_documents_total 1` maps the key
    // "lexgraph_ingested_documents_total" to 1.0.
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

// A missing series reads as -1. No expected count or gauge here is negative, so an absent series
// fails the check instead of passing as 0.
double at(const std::map<std::string, double>& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? -1 : it->second;
}

// Scans PATH entries in order, split on ':', skipping empty entries. It returns the first
// candidate the process may execute, or nullopt when PATH is unset or nothing matches.
std::optional<std::filesystem::path> onPath(std::string_view tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / tool;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port was only known to be free when it was probed, and the service binds it later.
    port_ = FreePort();
    proc_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"HTTP_PORT=" + std::to_string(port_), "DATABASE_URL=" + database()});
    // Wrapping the check in ASSERT_NO_FATAL_FAILURE ends the test at this point if the service
    // never becomes ready.
    ASSERT_NO_FATAL_FAILURE(AwaitReady(*proc_, port_));
  }

  // Each call opens a new connection, so every request is counted on its own. When there is no
  // connection or no answer, it returns a default Response with status 0, so the caller's status
  // check fails as well.
  Response call(std::string_view method, std::string_view target, std::optional<std::string_view> body = std::nullopt) {
    auto c = Conn::Dial(port_, 10s);
    EXPECT_TRUE(c) << "no connection";
    if (!c) return {};
    // The Host header becomes part of the URL in the request log, which the check at the end of
    // the first test looks for.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: e2e.test\r\n";
    if (body) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
      req += *body;
    } else {
      req += "\r\n";
    }
    EXPECT_TRUE(c->Send(req));
    auto r = c->Read();
    EXPECT_TRUE(r) << method << " " << target << ": no answer; stderr: " << proc_->Err();
    return r.value_or(Response{});
  }

  Response scrape() {
    auto r = call("GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r;
  }

  unsigned short port_ = 0;
  std::unique_ptr<ServiceProcess> proc_;
};

TEST_F(MetricsE2E, RequestsIngestsAndStagesAreCounted) {
  // Wall-clock seconds taken after SetUp started the process. They bound
  // process_start_time_seconds below: up to 60 s earlier to allow for a slow start, and 1 s later
  // to allow for rounding.
  const auto started = static_cast<double>(std::time(nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("GET", "/healthz").status, 200);

  const auto ingested = call("POST", "/api/v1/query/ingest", kDocument);
  ASSERT_EQ(ingested.status, 201) << ingested.body;
  rapidjson::Document counts;
  counts.Parse(ingested.body.c_str());
  ASSERT_TRUE(counts.IsObject()) << ingested.body;
  // units and triples come from the service's own answer, so the ingest counters are compared with
  // what it reported, not with fixed numbers.
  const double units = counts["units_created"].GetDouble();
  const double triples = counts["triples_created"].GetDouble();
  EXPECT_EQ(units, 2);
  EXPECT_GE(triples, 1);

  // The unit coded '1' of the new document gives a real id, so the units route can answer 200.
  const std::string unitID = testing::AdminSession(database())
                                 .One(
                                     "SELECT u.id::text FROM units u JOIN documents d ON d.id = u.document_id "
                                     "WHERE d.id = $1 AND u.code = '1'",
                                     {counts["document_id"].GetString()});
  EXPECT_EQ(call("GET", "/api/v1/query/units/" + unitID).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/query/units/00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/query/units/not-a-uuid").status, 400);
  EXPECT_EQ(call("GET", "/no/such/page").status, 404);
  EXPECT_EQ(call("DELETE", "/healthz").status, 405);
  EXPECT_EQ(call("POST", "/api/v1/query", R"({"text": "Must the employer pay wages?"})").status, 200);
  // The trailing slash and the empty text make this a 400 on the same route pattern as the 200
  // above.
  EXPECT_EQ(call("POST", "/api/v1/query/", R"({"text": ""})").status, 400);
  EXPECT_EQ(call("POST", "/api/v1/search", R"({"text": "When are wages paid?"})").status, 200);

  const auto r = scrape();
  const auto s = samples(r.body);
  // The duration histogram is keyed by route only. So /healthz has 4 observations (three GETs and
  // the DELETE), and units/{id} has 3 (the 200, 404 and 400).
  const std::pair<std::string, double> expected[] = {
      {R"(lexgraph_http_requests_total{method="GET",route="/healthz",status="200"})", 3},
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/query/ingest",status="201"})", 1},
      {R"(lexgraph_http_requests_total{method="GET",route="/api/v1/query/units/{id}",status="200"})", 1},
      {R"(lexgraph_http_requests_total{method="GET",route="/api/v1/query/units/{id}",status="404"})", 1},
      {R"(lexgraph_http_requests_total{method="GET",route="/api/v1/query/units/{id}",status="400"})", 1},
      {R"(lexgraph_http_requests_total{method="GET",route="unmatched",status="404"})", 1},
      {R"(lexgraph_http_requests_total{method="DELETE",route="/healthz",status="405"})", 1},
      // With or without its trailing slash, the question route is one pattern.
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/query",status="200"})", 1},
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/query",status="400"})", 1},
      {R"(lexgraph_http_requests_total{method="POST",route="/api/v1/search",status="200"})", 1},
      {R"(lexgraph_http_request_duration_seconds_count{route="/api/v1/query/units/{id}"})", 3},
      {R"(lexgraph_http_request_duration_seconds_count{route="/healthz"})", 4},
      {"lexgraph_ingested_documents_total", 1},
      {"lexgraph_ingested_units_total", units},
      {"lexgraph_ingested_triples_total", triples},
      {R"(lexgraph_question_stage_duration_seconds_count{stage="term_extraction"})", 1},
      {R"(lexgraph_question_stage_duration_seconds_count{stage="candidate_search"})", 1},
      {R"(lexgraph_question_stage_duration_seconds_count{stage="star_building"})", 1},
      {R"(lexgraph_question_stage_duration_seconds_count{stage="triple_matching"})", 1},
      {R"(lexgraph_question_stage_duration_seconds_count{stage="ranking"})", 1},
      {R"(lexgraph_search_stage_duration_seconds_count{stage="analyse"})", 1},
      {R"(lexgraph_search_stage_duration_seconds_count{stage="snippets"})", 1},
      {R"(lexgraph_db_pool_waiting_requests{pool="primary"})", 0},
      {R"(lexgraph_db_pool_broken_connections_total{pool="primary"})", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(at(s, series), value) << series;
  // Routes are labelled by pattern, so a concrete id must never appear anywhere in the scrape.
  EXPECT_EQ(r.body.find(unitID), std::string::npos) << "a unit's id became a label";

  const double open = at(s, R"(lexgraph_db_pool_connections_open{pool="primary"})");
  EXPECT_GE(open, 1);
  EXPECT_LE(open, 10);
  // Every earlier request has finished, so no connection should still be checked out.
  EXPECT_EQ(at(s, R"(lexgraph_db_pool_connections_in_use{pool="primary"})"), 0) << "no request holds one now";
  // 1 << 20 is 1 MiB. More than 3 open fds means more than just stdin, stdout and stderr.
  EXPECT_GT(at(s, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(at(s, "process_open_fds"), 3);
  EXPECT_GE(at(s, "process_start_time_seconds"), started - 60);
  EXPECT_LE(at(s, "process_start_time_seconds"), started + 1);

  // The scrape itself is counted once done, and logged like any request.
  const auto again = samples(scrape().body);
  // This is the first scrape's count, read from the second scrape. A scrape is counted only after
  // it completes, so the second one does not count itself yet.
  EXPECT_EQ(at(again, R"(lexgraph_http_requests_total{method="GET",route="/metrics",status="200"})"), 1);
  // Counts request-log lines for a successful GET of /metrics. Both scrapes must be logged, giving
  // 2. WaitOutput keeps re-checking the output for up to 5 s.
  auto logged = [](const std::string& out, const std::string&) {
    int n = 0;
    for (const auto& line : testing::Lines(out)) {
      auto l = testing::ParseRequestLogLine(line);
      if (l && l->method == "GET" && l->url == "http://e2e.test/metrics" && l->status == "200") ++n;
    }
    return n == 2;
  };
  EXPECT_TRUE(proc_->WaitOutput(logged, 5s)) << proc_->Out();
}

TEST_F(MetricsE2E, TheScrapePassesPromtool) {
  const auto promtool = onPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (scripts/install-deps installs it)";
  // Every kind of series present: a count of several labels, histograms, gauges.
  call("GET", "/healthz");
  call("GET", "/api/v1/query/units/00000000-0000-4000-8000-000000000000");
  call("POST", "/api/v1/query", R"({"text": "Who pays wages?"})");
  call("POST", "/api/v1/search", R"({"text": "Who pays wages?"})");
  call("PATCH", "/nowhere");
  const auto body = scrape().body;

  // Adding the pid to the name keeps concurrent test runs from sharing the directory.
  const auto dir = std::filesystem::temp_directory_path() / ("lexgraph-metrics-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "scrape.txt") << body;
  // promtool reads the saved scrape on stdin, and both of its output streams go to verdict.txt.
  const std::string command = promtool->string() + " check metrics < " + (dir / "scrape.txt").string() + " > " +
                              (dir / "verdict.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "verdict.txt");
  const std::string verdict{std::istreambuf_iterator<char>(in), {}};
  // The directory is removed before the checks, since the verdict and body are already held in
  // memory.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << verdict << "\n" << body;
  // Any output at all fails the test, even when the exit status is 0.
  EXPECT_EQ(verdict, "") << body;
}

TEST_F(MetricsE2E, ConnectionsTheServerEndedAreCountedAsDropped) {
  // Open a few connections, then end them on the server's side while they are idle.
  for (int i = 0; i < 3; ++i) {
    // Each lookup of a well-formed id needs the database, so the pool opens at least one
    // connection.
    EXPECT_EQ(call("GET", "/api/v1/query/units/00000000-0000-4000-8000-000000000000").status, 404);
  }
  const auto before = samples(scrape().body);
  const double open = at(before, R"(lexgraph_db_pool_connections_open{pool="primary"})");
  ASSERT_GE(open, 1);
  testing::AdminSession admin(database());
  // This matches every session on the test database except the admin's own, which includes all of
  // the service's pooled connections.
  const std::string others = "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
  admin.Rows("SELECT pg_terminate_backend(pid) " + others);
  // Gone for sure, so that what follows finds them closed rather than closing.
  for (auto until = std::chrono::steady_clock::now() + 10s; admin.One("SELECT count(*) " + others) != "0";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the sessions did not end";
    std::this_thread::sleep_for(20ms);
  }
  // The pool finds them broken when it next hands one out.
  EXPECT_EQ(call("GET", "/api/v1/query/units/00000000-0000-4000-8000-000000000000").status, 404);
  const auto after = samples(scrape().body);
  // Every idle one is looked at before a new one opens.
  EXPECT_EQ(at(after, R"(lexgraph_db_pool_broken_connections_total{pool="primary"})"), open);
}

}  // namespace
}  // namespace lexgraph
