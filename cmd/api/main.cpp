// lexgraph: start-up, the middleware chain, the health check, signals and shutdown.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "internal/assets/assets.hpp"
#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/read_route.hpp"
#include "internal/db/schema.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/core/deadline.hpp"
#include "internal/platform/core/loops.hpp"
#include "internal/platform/metrics/metrics.hpp"
#include "internal/platform/web/log.hpp"
#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server.hpp"
#include "internal/query/http.hpp"
#include "internal/search/http.hpp"

namespace lexgraph {
namespace {

[[noreturn]] void fatal(std::string_view message) {
  web::ProcessLog(message);
  std::_Exit(1);
}

// A count setting's value, or def when it is unset; a bad value ends the process.
std::size_t countSetting(std::string_view name, const std::string& value, std::size_t def) {
  if (value.empty()) return def;
  auto parsed = config::ParseCount(name, value);
  if (!parsed) fatal(parsed.error().message());
  return *parsed;
}

// Runs one coroutine to completion on a loop, from a thread outside the loops.
template <class T>
T runOn(asio::io_context& loop, Task<T> task) {
  return asio::co_spawn(loop, std::move(task), asio::use_future).get();
}

// A replica may come up before its database does: given a patience it tries again once a
// second for that long, then gives up as it does at once without one.
std::shared_ptr<db::Pool> connectDatabase(asio::io_context& loop, const std::string& url,
                                          std::chrono::seconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  for (bool first = true;; first = false) {
    auto connected = runOn(loop, db::Connect(Ctx{}, url));
    if (connected) return std::move(*connected);
    const std::string failure = "db connect: " + connected.error().message();
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > giveUp) fatal(failure);
    if (first) web::ProcessLog(failure + "; trying again for up to " + std::to_string(patience.count()) + "s");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Questions, searches and unit lookups read from the standby, when there is one, while it
// keeps up; its checks run on the loop. Null without DATABASE_READ_URL.
std::shared_ptr<db::ReadRoute> readFromStandby(asio::io_context& loop, std::shared_ptr<db::Pool> primary,
                                               const config::Config& cfg) {
  if (cfg.DatabaseReadURL.empty()) return nullptr;
  auto log = [](std::string_view line) { web::ProcessLog("read standby: " + std::string(line)); };
  auto opened =
      runOn(loop, db::OpenReadRoute(std::move(primary), cfg.DatabaseURL, cfg.DatabaseReadURL, {}, {.log = log}));
  if (!opened) fatal("read standby: " + opened.error().message());
  asio::co_spawn(loop, (*opened)->Watch(), asio::detached);
  return std::move(*opened);
}

metrics::PoolReading poolReading(const db::Pool& pool) {
  const auto s = pool.Snapshot();
  return {s.open, s.inUse, s.waiting, s.droppedBroken};
}

// Large response bodies held at once: a few dozen clients that never read a large answer
// hold this much, not a copy each.
constexpr std::size_t kResponseBudget = 64 * 1024 * 1024;

Task<void> healthz(web::Request&, web::ResponseWriter& w) {
  w.Write("ok");
  co_return;
}

// How long a readiness probe waits for the database.
constexpr auto kReadyLimit = std::chrono::seconds(2);

// Ready: the database answers in time and holds the schema this build needs. Unlike the
// health check, it asks the database, so a balancer can leave out a replica that could
// answer nothing but errors.
Task<void> readyz(std::shared_ptr<db::Pool> pool, web::Request& req, web::ResponseWriter& w) {
  Deadline limit(co_await asio::this_coro::executor, kReadyLimit, req.Context);
  auto problem = co_await db::SchemaProblem(limit.ctx(), *pool);
  if (!problem) {
    web::PlainError(w, "database: " + problem.error().message(), 503);
  } else if (*problem) {
    web::PlainError(w, **problem, 503);
  } else {
    w.Write("ok");
  }
}

// A database without the schema answers every question with an error: say so once at start,
// where the operator looks, but serve anyway, since the schema may be applied at any time.
Task<void> reportSchema(std::shared_ptr<db::Pool> pool) {
  Deadline limit(co_await asio::this_coro::executor, kReadyLimit, Ctx{});
  auto problem = co_await db::SchemaProblem(limit.ctx(), *pool);
  if (!problem) {
    web::ProcessLog("database schema could not be checked: " + problem.error().message());
  } else if (*problem) {
    web::ProcessLog(**problem);
  }
}

int run() {
  // Large blocks are mapped on their own and unmapped when freed, instead of the threshold
  // rising after each large free until large bodies stay in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Settings are read once at start, so there is nothing to reload; a hang-up from a
  // terminal or a supervisor's reload must not end the service.
  ::signal(SIGHUP, SIG_IGN);
  (void)config::LoadDotenv();
  auto cfg = config::Load();
  auto trusted = web::TrustedProxies::Default();
  if (!cfg.TrustedProxies.empty()) {
    auto parsed = web::TrustedProxies::Parse(cfg.TrustedProxies);
    if (!parsed) fatal("trusted proxies: " + parsed.error().message());
    trusted = *parsed;
  }
  // 0: derived from the open-file limit, once it is raised.
  const std::size_t maxConnections = countSetting("MAX_CONNECTIONS", cfg.MaxConnections, 0);
  const std::size_t maxQuestionTerms =
      countSetting("MAX_QUESTION_TERMS", cfg.MaxQuestionTerms, config::kDefaultMaxQuestionTerms);
  // At most a day: longer is no longer "while the database comes up".
  const auto connectPatience = std::chrono::seconds(
      std::min<std::size_t>(countSetting("DATABASE_CONNECT_RETRY_SECONDS", cfg.DatabaseConnectRetry, 0), 86400));
  const auto openFileLimit = web::RaiseOpenFileLimit();

  Loops loops(std::thread::hardware_concurrency());
  asio::io_context& first = loops.First();

  std::shared_ptr<db::Pool> pool = connectDatabase(first, cfg.DatabaseURL, connectPatience);
  runOn(first, reportSchema(pool));
  std::shared_ptr<db::ReadRoute> reads = readFromStandby(first, pool, cfg);

  auto registry = std::make_shared<metrics::Registry>();
  registry->WatchPool("primary", [pool] { return poolReading(*pool); });
  if (reads) registry->WatchPool("read", [reads] { return poolReading(reads->Standby()); });

  auto responses = std::make_shared<web::ResponseBudget>(kResponseBudget);
  auto api = query::NewHTTP(
      *pool, {.maxQuestionTerms = maxQuestionTerms, .responses = responses, .metrics = registry.get(), .reads = reads});
  auto searchAPI = search::NewHTTP(*pool, maxQuestionTerms, registry.get(), reads);

  web::Router root;
  auto requestIDs = std::make_shared<web::RequestIDs>(web::RequestIDPrefix());
  root.Use({web::RequestID(requestIDs), web::RealIP(trusted), web::Logger(), web::Recoverer()});
  root.Use({web::Cors()});
  root.Handle("GET", "/healthz", healthz);
  root.Handle("GET", "/readyz", [pool](web::Request& req, web::ResponseWriter& w) { return readyz(pool, req, w); });
  root.Handle("GET", "/metrics", metrics::Handler(registry));
  root.Mount("/api/v1/query", api->Routes());
  root.Mount("/api/v1/search", searchAPI->Routes());
  assets::Serve(root);

  web::ServerOptions opts;
  opts.port = cfg.HTTPPort;
  opts.requestIDs = requestIDs;
  opts.responseBudget = responses;
  opts.maxConnections =
      maxConnections != 0 ? maxConnections : web::DefaultMaxConnections(openFileLimit, loops.Contexts().size());
  web::Server server(loops.Contexts(), opts, registry->Instrument(root));

  web::StopSignals signals(first);  // before the port opens
  web::ProcessLog("HTTP listening on :" + cfg.HTTPPort);
  if (auto listening = server.Listen(); !listening) fatal("listen: " + listening.error().message());
  server.Serve();
  signals.Wait();

  runOn(first, server.Shutdown(std::chrono::seconds(10)));
  if (reads) runOn(first, reads->Close());
  runOn(first, pool->Close());
  loops.Join();
  return 0;
}

}  // namespace
}  // namespace lexgraph

int main() { return lexgraph::run(); }
