// lexgraph: start-up, the middleware chain, the health check, signals and shutdown.
#include <unistd.h>

#include <csignal>
#include <future>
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

// Runs one coroutine to completion on the io_context from a thread outside it.
template <class T>
T runOn(asio::io_context& ioc, Task<T> task) {
  // On a strand: a multi-step operation such as Connect must not run on two threads at once.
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
  if (auto list = config::getenv("TRUSTED_PROXIES", ""); !list.empty()) {
    auto parsed = web::TrustedProxies::Parse(list);
    if (!parsed) fatal("trusted proxies: " + parsed.error().msg);
    trusted = *parsed;
  }

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool_threads;
  for (unsigned i = 0; i < threads; ++i) pool_threads.emplace_back([&ioc] { ioc.run(); });

  auto connected = runOn(ioc, db::Connect(Ctx{}, cfg.DatabaseURL));
  if (!connected) fatal("db connect: " + connected.error().msg);
  std::shared_ptr<db::Pool> pool = *connected;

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

  // Subscribed before the port opens: a signal that comes as soon as clients can connect
  // must start a shutdown, not kill the process. One that comes earlier waits in the set.
  std::promise<void> stop;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  // The listener task.
  web::ProcessLog("HTTP listening on :" + cfg.HTTPPort);
  if (auto listening = server.Listen(); !listening) fatal("listen: " + listening.error().msg);
  server.Serve();

  // Later signals are captured and ignored: they neither hasten nor interrupt shutdown.
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    static std::once_flag first;
    std::call_once(first, [&] { stop.set_value(); });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  stop.get_future().wait();

  runOn(ioc, server.Shutdown(std::chrono::seconds(10)));
  runOn(ioc, pool->Close());
  work.reset();
  ioc.stop();
  for (auto& t : pool_threads) t.join();
  return 0;
}

}  // namespace
}  // namespace lexgraph

int main() { return lexgraph::run(); }
