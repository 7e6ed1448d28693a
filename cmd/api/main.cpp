// lexgraph: start-up, the middleware chain, the health check, signals and shutdown.
#include <algorithm>
#include <thread>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/dotenv.hpp"
#include "internal/db/pool.hpp"
#include "internal/platform/core/asio.hpp"
#include "internal/platform/web/log.hpp"
#include "internal/platform/web/middleware.hpp"
#include "internal/platform/web/router.hpp"
#include "internal/platform/web/server.hpp"
#include "internal/query/http.hpp"

namespace lexgraph {
namespace {

[[noreturn]] void fatal(std::string_view message) {
  web::ProcessLog(message);
  std::_Exit(1);
}

// The threads that run the io_context, one per core.
class IoThreads {
 public:
  explicit IoThreads(asio::io_context& ioc) : ioc_(ioc), work_(asio::make_work_guard(ioc)) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoThreads() { Join(); }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Stops the io_context and waits for its threads.
  void Join() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::io_context& ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs one coroutine to completion from a thread outside the io_context, on a strand: a
// multi-step operation such as Connect must not run on two threads at once.
template <class T>
T runOn(asio::io_context& ioc, Task<T> task) {
  return asio::co_spawn(asio::make_strand(ioc), std::move(task), asio::use_future).get();
}

Task<void> healthz(web::Request&, web::ResponseWriter& w) {
  w.Write("ok");
  co_return;
}

int run() {
  (void)config::LoadDotenv();
  auto cfg = config::Load();
  auto trusted = web::TrustedProxies::Default();
  if (!cfg.TrustedProxies.empty()) {
    auto parsed = web::TrustedProxies::Parse(cfg.TrustedProxies);
    if (!parsed) fatal("trusted proxies: " + parsed.error().message());
    trusted = *parsed;
  }

  asio::io_context ioc;
  IoThreads threads(ioc);

  auto connected = runOn(ioc, db::Connect(Ctx{}, cfg.DatabaseURL));
  if (!connected) fatal("db connect: " + connected.error().message());
  std::shared_ptr<db::Pool> pool = std::move(*connected);

  auto api = query::NewHTTP(*pool);

  web::Router root;
  auto requestIDs = std::make_shared<web::RequestIDs>(web::RequestIDPrefix());
  root.Use({web::RequestID(requestIDs), web::RealIP(trusted), web::Logger(), web::Recoverer()});
  root.Use({web::Cors()});
  root.Handle("GET", "/healthz", healthz);
  root.Mount("/api/v1/query", api->Routes());

  web::ServerOptions opts;
  opts.port = cfg.HTTPPort;
  opts.requestIDs = requestIDs;
  web::Server server(ioc, opts, root.Build());

  web::StopSignals signals(ioc);  // before the port opens
  web::ProcessLog("HTTP listening on :" + cfg.HTTPPort);
  if (auto listening = server.Listen(); !listening) fatal("listen: " + listening.error().message());
  server.Serve();
  signals.Wait();

  runOn(ioc, server.Shutdown(std::chrono::seconds(10)));
  runOn(ioc, pool->Close());
  threads.Join();
  return 0;
}

}  // namespace
}  // namespace lexgraph

int main() { return lexgraph::run(); }
